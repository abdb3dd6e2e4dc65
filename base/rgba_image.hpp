#pragma once
// A decoded picture: 8-bit red, green, blue and alpha per pixel, rows from the top left.
#include <cstdint>
#include <vector>

namespace quillmox::base {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace quillmox::base
