// Any bytes into decode_plain_msg: no crash, no sanitizer report, and every message it accepts
// re-encodes to bytes that decode to the same message (same bytes again), with the counted size
// equal to the encoded length.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/message_sizes.hpp"
#include "protocol/plain_msg.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmox::protocol;
  auto message = decode_plain_msg(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  auto bytes = encode_plain_msg(*message);
  require(bytes.has_value());
  require(plain_msg_encoded_size(*message) == bytes->size());
  auto again = decode_plain_msg(*bytes);
  require(again.has_value() && again->kind() == message->kind());
  auto second = encode_plain_msg(*again);
  require(second.has_value() && *second == *bytes);
  return 0;
}
