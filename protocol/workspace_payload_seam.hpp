#pragma once
// The one place the message envelope reaches the workspace payloads (kinds workspace_request,
// workspace_response and workspace_event). Each payload has a type, a writer over the codec's
// sink (so the size count runs the same code) and a stream decoder. The response and event
// envelopes are the real ones; the request envelope is held, until its records exist, as the
// encoded bytes of one value, found with the skipper and written back unchanged.
#include <cstdint>
#include <vector>

#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/writer.hpp"
#include "protocol/workspace/event.hpp"
#include "protocol/workspace/response.hpp"

namespace quillmox::protocol {

// Stand-in: the payload's encoded bytes as read (one complete MessagePack value).
struct WorkspaceRequestEnvelope {
  std::vector<std::uint8_t> encoded;
  friend bool operator==(const WorkspaceRequestEnvelope&, const WorkspaceRequestEnvelope&) = default;
};

Status write_workspace_request_envelope(Writer& w, const WorkspaceRequestEnvelope& envelope);
// {"request_id", "project_id", "result"}.
Status write_workspace_response_envelope(Writer& w, const WorkspaceResponseEnvelope& envelope);
// write_workspace_event_envelope and decode_workspace_event_envelope come with the event envelope.

Result<WorkspaceRequestEnvelope> decode_workspace_request_envelope(Reader& r);
// decode_workspace_response_envelope comes with the response envelope itself.

}  // namespace quillmox::protocol
