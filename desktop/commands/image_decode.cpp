/*
 * Passes the bytes to the workspace preview decoder under its default budget, with only the pixel
 * cap replaced by kMaxImagePixels.
 */
#include "desktop/commands/image_decode.hpp"

#include "workspace/preview/image_thumbnail.hpp"

namespace quillmox::desktop::commands {

base::Result<shell::RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
  workspace::preview::PreviewBudget budget;
  budget.pixel_cap = kMaxImagePixels;
  return workspace::preview::decode_image(bytes, budget);
}

}  // namespace quillmox::desktop::commands
