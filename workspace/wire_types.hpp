#pragma once
// The one place the workspace names the wire types it serves: the request, response and event
// envelopes and the shell record.
#include "protocol/workspace/event.hpp"
#include "protocol/workspace/records.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace quillmox::workspace {

using RequestEnvelope = protocol::WorkspaceRequestEnvelope;
using ResponseEnvelope = protocol::WorkspaceResponseEnvelope;
using EventEnvelope = protocol::WorkspaceEventEnvelope;
using protocol::ShellDescriptor;

}  // namespace quillmox::workspace
