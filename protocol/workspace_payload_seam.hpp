#pragma once
// The one place the message envelope reaches the workspace payloads (kinds workspace_request,
// workspace_response and workspace_event). Each payload has a type, a writer over the codec's
// sink (so the size count runs the same code) and a stream decoder:
//   workspace_request:  WorkspaceRequestEnvelope, write_workspace_request_envelope,
//                       decode_workspace_request_envelope (workspace/request.hpp);
//   workspace_response: WorkspaceResponseEnvelope, write_workspace_response_envelope,
//                       decode_workspace_response_envelope (workspace/response.hpp);
//   workspace_event:    WorkspaceEventEnvelope, write_workspace_event_envelope,
//                       decode_workspace_event_envelope (workspace/event.hpp).
#include "protocol/msgpack/writer.hpp"
#include "protocol/workspace/event.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
