#include "protocol/workspace_payload_seam.hpp"

namespace quillmox::protocol {
namespace {

Result<std::vector<std::uint8_t>> read_one_value_bytes(Reader& r) {
  const std::size_t start = r.position();
  QM_TRY(msgpack::skip_msgpack_value(r));
  const auto whole = r.input().subspan(start, r.position() - start);
  return std::vector<std::uint8_t>(whole.begin(), whole.end());
}

}  // namespace

Status write_workspace_request_envelope(Writer& w, const WorkspaceRequestEnvelope& envelope) {
  w.raw(envelope.encoded);
  return {};
}

Status write_workspace_response_envelope(Writer& w, const WorkspaceResponseEnvelope& envelope) {
  w.map_header(3);
  msgpack::write_string_field(w, "request_id", envelope.request_id);
  msgpack::write_string_field(w, "project_id", envelope.project_id);
  return write_workspace_result_field(w, envelope.result);
}

Result<WorkspaceRequestEnvelope> decode_workspace_request_envelope(Reader& r) {
  QM_TRY_ASSIGN(auto bytes, read_one_value_bytes(r));
  return WorkspaceRequestEnvelope{std::move(bytes)};
}

}  // namespace quillmox::protocol
