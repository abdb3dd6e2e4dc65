#pragma once
// Optional raw DEFLATE framing of relay payloads. A framed payload starts with 0x00 (the encoded
// message follows unchanged) or 0x01 (one raw DEFLATE stream of it follows); any other first byte
// is a bare encoded message from a peer that did not agree on compression.
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace quillmox::protocol {

// Inputs up to this length are never compressed.
inline constexpr std::size_t kCompressionThreshold = 255;
// The most a payload may inflate to.
inline constexpr std::size_t kMaxDecompressedPayload = 16u * 1024 * 1024;

// 0x01 and the raw DEFLATE stream when enabled, longer than the threshold and strictly shorter
// that way; otherwise (and on any compressor error) 0x00 and the input. Never fails.
std::vector<std::uint8_t> compress_payload(std::span<const std::uint8_t> input, bool enabled);

// What decompress_payload returns: the inflated bytes it owns, or, for the 0x00 form, the bare form
// and the empty payload, a view of the payload it was given. A borrowed result is valid only while
// that payload lives.
class DecompressedPayload {
 public:
  static DecompressedPayload borrowed(std::span<const std::uint8_t> view) {
    return DecompressedPayload(view);
  }
  static DecompressedPayload owned(std::vector<std::uint8_t> bytes) {
    return DecompressedPayload(std::move(bytes));
  }

  bool is_borrowed() const noexcept { return borrowed_; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return borrowed_ ? view_ : std::span<const std::uint8_t>(owned_);
  }

 private:
  explicit DecompressedPayload(std::span<const std::uint8_t> view) : view_(view), borrowed_(true) {}
  explicit DecompressedPayload(std::vector<std::uint8_t> bytes)
      : owned_(std::move(bytes)), borrowed_(false) {}

  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
  bool borrowed_;
};

// Undoes the framing. Errors: "invalid DEFLATE payload: deflate decompression error",
// "trailing bytes after DEFLATE stream", "truncated DEFLATE stream" and "decompressed payload
// exceeds maximum allowed size"; nothing of a failed inflation is kept. `max_size` is lowered only
// by the fuzz target, so that one input costs a fraction of a millisecond.
base::Result<DecompressedPayload> decompress_payload(
    std::span<const std::uint8_t> payload, std::size_t max_size = kMaxDecompressedPayload);
// A result may view its payload, so the payload must not be a temporary.
base::Result<DecompressedPayload> decompress_payload(
    std::vector<std::uint8_t>&&, std::size_t = kMaxDecompressedPayload) = delete;

}  // namespace quillmox::protocol
