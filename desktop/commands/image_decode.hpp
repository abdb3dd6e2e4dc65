#pragma once
// Image files decoded by their content into 8-bit RGBA rows. PNG is the one format read: palette,
// grey and 16-bit images are expanded and an opaque alpha is added.
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::commands {

// Width × height above this is "image too large: {w}x{h}", checked from the header before any
// pixel buffer exists.
inline constexpr std::uint64_t kMaxImagePixels = 67108864;
// The largest ancillary chunk the decoder keeps in memory.
inline constexpr std::size_t kMaxImageChunkBytes = 8 * 1024 * 1024;

// "The image format could not be determined" for bytes of no known format (none at all among
// them), else the decoder's own text for a corrupt file.
base::Result<shell::RgbaImage> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace quillmox::desktop::commands
