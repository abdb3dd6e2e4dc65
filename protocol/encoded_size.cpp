#include "protocol/encoded_size.hpp"

#include "protocol/outer_frame.hpp"

namespace quillmox::protocol {
namespace {

// A byte vector of n bytes as written: 0x90 when empty, else a bin header and the bytes.
std::uint64_t byte_vector_size(std::uint64_t n) {
  if (n == 0) return 1;
  if (n < 256) return n + 2;
  if (n < 65536) return n + 3;
  return n + 5;
}

}  // namespace

std::uint64_t predict_data_frame_size(std::string_view room_id, Direction direction,
                                      std::uint64_t seq, std::span<const std::uint8_t, 12> nonce,
                                      std::uint64_t ciphertext_length) {
  // Count the frame with a placeholder ciphertext of at most one byte, then swap in the real one.
  const std::uint8_t placeholder[1] = {0};
  const std::span<const std::uint8_t> stand_in(placeholder, ciphertext_length == 0 ? 0 : 1);
  const std::uint64_t base = msgpack::encoded_size_with(
      [&](Writer& w) { write_data_frame(w, room_id, direction, seq, nonce, stand_in); });
  if (base == kSizeFailure) return kSizeFailure;
  if (ciphertext_length == 0) return base;
  if (ciphertext_length >= (std::uint64_t{1} << 32) || base < 3) return kSizeFailure;
  const std::uint64_t without = base - 3;
  const std::uint64_t ciphertext = byte_vector_size(ciphertext_length);
  if (without > kSizeFailure - ciphertext) return kSizeFailure;
  return without + ciphertext;
}

}  // namespace quillmox::protocol
