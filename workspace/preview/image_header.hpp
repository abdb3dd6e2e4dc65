#pragma once
// Image width and height read from a file's first bytes, without decoding it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmox::workspace::preview {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// For "image/png" (signature and the values at 16 and 20), "image/gif" (the values at 6 and 8, no
// signature check), "image/webp" (the extended "VP8X" layout only) and "image/jpeg" (FF D8, then
// segments skipped by their lengths up to the first start-of-frame marker). None when the header
// is short, damaged or of another layout. Reads nothing out of range and allocates nothing.
std::optional<ImageSize> image_dimensions_from_header(std::string_view mime,
                                                      std::span<const std::uint8_t> bytes) noexcept;

}  // namespace quillmox::workspace::preview
