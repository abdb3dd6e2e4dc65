#pragma once
// The image libraries behind the thumbnails, each bounded before it allocates pixels: the
// declared width times height is checked against the pixel cap from the decoder's own header,
// libpng keeps its chunk and size limits, libjpeg its memory limit and a cap on progressive scans.
// A failure carries the library's own text, or "image too large: {w}x{h}" over the cap.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "workspace/preview/image_thumbnail.hpp"

namespace quillmox::workspace::preview {

enum class ImageFormat { kUnknown, kPng, kJpeg, kGif, kWebp };

// By the signature at the start of the bytes.
ImageFormat image_format_of(std::span<const std::uint8_t> bytes);

base::Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes,
                                   const PreviewBudget& budget);
// Decoded at 1/`reduction` of each side (1, 2, 4 or 8; the sides rounded up).
base::Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes,
                                    const PreviewBudget& budget, unsigned reduction = 1);
// The size a JPEG declares; fails as decode_jpeg does when its header cannot be read or is
// over the pixel cap.
base::Result<ImageSize> jpeg_size(std::span<const std::uint8_t> bytes, const PreviewBudget& budget);
// The first image only, painted at its place on the logical screen, transparent elsewhere.
base::Result<RgbaImage> decode_gif(std::span<const std::uint8_t> bytes,
                                   const PreviewBudget& budget);
// The first frame of an animation on its canvas.
base::Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes,
                                    const PreviewBudget& budget);

// A baseline JPEG: full-resolution chroma, standard Huffman tables, a JFIF header of 1:1 aspect
// and nothing more; the alpha channel is dropped without blending.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality);

}  // namespace quillmox::workspace::preview
