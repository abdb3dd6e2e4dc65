#pragma once
// The image libraries behind the thumbnails, each bounded before it allocates pixels: the
// declared sides are checked against the side cap and their product against the pixel cap from
// the decoder's own header, libpng keeps its chunk and size limits, libjpeg its memory limit and
// a cap on progressive scans, and libwebp is not asked for a lossless image (or an alpha plane)
// whose whole it would hold beyond the decoder memory. Each decoder hands its rows to a sink as
// it decodes them, so only what the sink keeps is held: PNG and GIF row by row (a GIF's first
// image only, within its own rectangle), JPEG and WebP by their own scaling down towards the
// sink's output first. A failure carries the library's own text, or "image too large: {w}x{h}".
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "workspace/preview/image_rows.hpp"
#include "workspace/preview/preview_budget.hpp"

namespace quillmox::workspace::preview {

enum class ImageFormat { kUnknown, kPng, kJpeg, kGif, kWebp };

// By the signature at the start of the bytes.
ImageFormat image_format_of(std::span<const std::uint8_t> bytes);

base::Status decode_png(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                        RowSink& sink);
// Decoded at 1/`reduction` of each side (1, 2, 4 or 8; the sides rounded up).
base::Status decode_jpeg(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                         RowSink& sink, unsigned reduction = 1);
// The size a JPEG declares; fails as decode_jpeg does when its header cannot be read or is
// over the caps.
base::Result<ImageSize> jpeg_size(std::span<const std::uint8_t> bytes, const PreviewBudget& budget);
// The first image only, at its place on the logical screen, transparent elsewhere.
base::Status decode_gif(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                        RowSink& sink);
// The first frame of an animation at its place on the canvas, transparent elsewhere; decoded by
// libwebp's scaling at no less than twice the sink's output where that is smaller.
base::Status decode_webp(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                         RowSink& sink);

// A baseline JPEG: full-resolution chroma, standard Huffman tables, a JFIF header of 1:1 aspect
// and nothing more; the alpha channel is dropped without blending.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality);

}  // namespace quillmox::workspace::preview
