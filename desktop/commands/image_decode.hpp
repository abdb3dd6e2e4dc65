#pragma once
// Image files decoded by their content (PNG, JPEG, GIF or WebP; the first frame of an animation)
// into 8-bit RGBA rows, with the workspace previews' decoders.
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::commands {

// Width × height above this is "image too large: {w}x{h}", checked from the header before any
// pixel buffer exists.
inline constexpr std::uint64_t kMaxImagePixels = 67108864;

// "The image format could not be determined" for bytes of no known format (none at all among
// them), else the decoder's own text for a corrupt file.
base::Result<shell::RgbaImage> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace quillmox::desktop::commands
