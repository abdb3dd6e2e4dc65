// Any bytes into decode_workspace_request_envelope: no crash, no sanitizer report, and every
// envelope it accepts re-encodes to bytes that decode to the same envelope (same bytes again).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/workspace/request.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::uint8_t> encode(const quillmox::protocol::WorkspaceRequestEnvelope& envelope) {
  std::vector<std::uint8_t> out;
  quillmox::protocol::msgpack::Writer w(out);
  require(quillmox::protocol::write_workspace_request_envelope(w, envelope).has_value());
  require(w.status().has_value());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmox::protocol;
  msgpack::Reader r(std::span<const std::uint8_t>(data, size));
  auto envelope = decode_workspace_request_envelope(r);
  if (!envelope) return 0;
  const std::vector<std::uint8_t> bytes = encode(*envelope);
  msgpack::Reader again_reader(bytes);
  auto again = decode_workspace_request_envelope(again_reader);
  require(again.has_value() && *again == *envelope);
  require(encode(*again) == bytes);
  return 0;
}
