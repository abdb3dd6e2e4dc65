/*
 * Writes a response envelope as a msgpack map; the header's count of three must match the fields
 * written after it.
 */
#include "protocol/workspace_payload_seam.hpp"

namespace quillmox::protocol {

Status write_workspace_response_envelope(Writer& w, const WorkspaceResponseEnvelope& envelope) {
  w.map_header(3);
  msgpack::write_string_field(w, "request_id", envelope.request_id);
  msgpack::write_string_field(w, "project_id", envelope.project_id);
  return write_workspace_result_field(w, envelope.result);
}

}  // namespace quillmox::protocol
