/*
 * Maps a MIME type to one reader that pulls the width and height out of the raw bytes: PNG, GIF
 * and WebP at fixed offsets, JPEG by walking from marker to marker. The byte helpers index without
 * checking, so each reader tests the length before calling them. Sizes come back as declared, with
 * no cap applied here.
 */
#include "workspace/preview/image_header.hpp"

#include <algorithm>
#include <array>

namespace quillmox::workspace::preview {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Each byte is widened before its shift, since a plain byte promotes to signed int and a shift by
// 24 could reach the sign bit.
std::uint32_t big_endian_32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint32_t big_endian_16(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 8 | b[at + 1];
}
std::uint32_t little_endian_16(Bytes b, std::size_t at) {
  return b[at] | std::uint32_t{b[at + 1]} << 8;
}
std::uint32_t little_endian_24(Bytes b, std::size_t at) {
  return b[at] | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16;
}

bool starts_with_at(Bytes b, std::size_t at, std::span<const std::uint8_t> expected) {
  return b.size() >= at + expected.size() &&
         std::equal(expected.begin(), expected.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

std::optional<ImageSize> png_size(Bytes b) {
  static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P',  'N',  'G',
                                                             0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() < 24 || !starts_with_at(b, 0, kSignature)) return std::nullopt;
  return ImageSize{big_endian_32(b, 16), big_endian_32(b, 20)};
}

std::optional<ImageSize> gif_size(Bytes b) {
  if (b.size() < 10) return std::nullopt;
  return ImageSize{little_endian_16(b, 6), little_endian_16(b, 8)};
}

std::optional<ImageSize> webp_size(Bytes b) {
  static constexpr std::array<std::uint8_t, 4> kExtended = {'V', 'P', '8', 'X'};
  if (b.size() < 30 || !starts_with_at(b, 12, kExtended)) return std::nullopt;
  // Each side is stored minus one in three bytes: 7F 02 00 reads as 639 and gives 640.
  return ImageSize{1 + little_endian_24(b, 24), 1 + little_endian_24(b, 27)};
}

// The start-of-frame markers that carry the frame size (not DHT C4, JPG C8 or DAC CC).
bool is_start_of_frame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<ImageSize> jpeg_size(Bytes b) {
  if (b.size() < 11 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t p = 2;
  // At the top of each pass p + 8 lies inside the bytes, so the marker and a frame's size fields
  // are readable; the 11-byte minimum establishes this and the check at the bottom renews it.
  for (;;) {
    std::size_t next = p + 1;
    if (b[p] == 0xFF) {
      const std::uint8_t marker = b[p + 1];
      next = p + 2;
      if (marker != 0xD8 && marker != 0xD9) {
        if (b.size() < p + 4) return std::nullopt;
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // ends at 20.
        const std::size_t length = big_endian_16(b, p + 2);
        if (length < 2) return std::nullopt;
        next = p + 2 + length;
        if (next > b.size()) return std::nullopt;
        // The height is stored before the width.
        if (is_start_of_frame(marker))
          return ImageSize{big_endian_16(b, p + 7), big_endian_16(b, p + 5)};
      }
    }
    if (next + 8 >= b.size()) return std::nullopt;
    p = next;
  }
}

}  // namespace

std::optional<ImageSize> image_dimensions_from_header(std::string_view mime, Bytes bytes) noexcept {
  if (mime == "image/png") return png_size(bytes);
  if (mime == "image/gif") return gif_size(bytes);
  if (mime == "image/webp") return webp_size(bytes);
  if (mime == "image/jpeg") return jpeg_size(bytes);
  return std::nullopt;
}

}  // namespace quillmox::workspace::preview
