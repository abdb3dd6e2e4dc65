#pragma once
// A small JPEG of an image file for the thumbnail variant of an image preview.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "workspace/preview/image_rows.hpp"
#include "workspace/preview/preview_budget.hpp"

namespace quillmox::workspace::preview {

struct Thumbnail {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The image (PNG, JPEG, GIF or WebP, known by its content; the first frame of an animation) fitted
// into a square of the budget's edge and encoded as a baseline JPEG of quality 82 without chroma
// subsampling, its alpha dropped. Decoded straight into the fitted size, so what it holds is the
// thumbnail's, not the declared image's. None when it cannot be decoded or encoded, or declares
// more than the budget allows.
std::optional<Thumbnail> make_image_thumbnail(std::span<const std::uint8_t> bytes,
                                              const PreviewBudget& budget);

// The image decoded by its content into RGBA. Fails with the decoder's text for a damaged file,
// "image too large: {w}x{h}" over the pixel cap, and "The image format could not be determined"
// for content of no known format.
base::Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes,
                                     const PreviewBudget& budget);
// A JPEG decoded whole at 1/`reduction` of each side (1, 2, 4 or 8; the sides rounded up).
base::Result<RgbaImage> decode_jpeg_image(std::span<const std::uint8_t> bytes,
                                          const PreviewBudget& budget, unsigned reduction);

// The factor (8, 4, 2 or 1) by which a JPEG of `size` is decoded smaller for a thumbnail of
// `fitted`: the largest that keeps at least twice the thumbnail's sides, so the resample that
// follows still has twice the detail it keeps.
unsigned jpeg_reduction(ImageSize size, ImageSize fitted);

// The whole image through the LanczosResampler.
RgbaImage resample_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace quillmox::workspace::preview
