// Any bytes into the relay envelope reader and the payload inflater: no crash, no sanitizer
// report, inflation within the 16 MiB cap; a decoded frame re-encodes to bytes that decode to the
// same frame, and a decoded data frame's length is what predict_data_frame_size says.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/compression.hpp"
#include "protocol/encoded_size.hpp"
#include "protocol/outer_frame.hpp"

namespace {

using namespace quillmox::protocol;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_frame(std::span<const std::uint8_t> input) {
  auto frame = decode_outer_frame(input);
  if (!frame) return;
  auto bytes = encode_outer_frame(*frame);
  require(bytes.has_value());
  auto again = decode_outer_frame(*bytes);
  require(again.has_value() && *again == *frame);
  if (const auto* data = std::get_if<DataFrame>(&*frame)) {
    require(predict_data_frame_size(data->room_id, data->direction, data->seq, data->nonce,
                                    data->ciphertext.size()) == bytes->size());
  }
}

void check_payload(std::span<const std::uint8_t> input) {
  auto out = decompress_payload(input);
  if (!out) return;
  require(out->bytes().size() <= kMaxDecompressedPayload);
  auto framed = compress_payload(out->bytes(), true);
  auto back = decompress_payload(std::span<const std::uint8_t>(framed));
  require(back.has_value() && back->bytes().size() == out->bytes().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_frame(input);
  check_payload(input);
  return 0;
}
