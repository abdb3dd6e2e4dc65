#pragma once
// The product's icons as raw 8-bit RGBA pixels (rows from the top) in the program's read-only
// data, decoded from desktop/assets/*.png when the program is built.
#include <cstdint>
#include <span>

namespace quillmox::desktop::config {

struct EmbeddedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;  // width * height * 4 bytes
};

// 32 × 32: the window's default icon.
EmbeddedImage window_icon();
// 418 × 418: the tray icon.
EmbeddedImage tray_icon();

}  // namespace quillmox::desktop::config
