/*
 * Turns encoded image bytes into RGBA images or small JPEG thumbnails by pairing a format's
 * decoder with a row sink. Whole decodes collect their rows in a WholeImageSink, while thumbnails
 * send them to a FittedImageSink whose finished image is then encoded. For a JPEG source the
 * declared size is read first, so that the decoder can be told how far to scale down. Decoding
 * functions return failures with their text; the thumbnail path turns them into an empty optional.
 */
#include "workspace/preview/image_thumbnail.hpp"

#include "workspace/preview/image_codecs.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr int kJpegQuality = 82;

base::Status decode_rows(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                         RowSink& sink) {
  switch (image_format_of(bytes)) {
    case ImageFormat::kPng: return decode_png(bytes, budget, sink);
    case ImageFormat::kJpeg: return decode_jpeg(bytes, budget, sink);
    case ImageFormat::kGif: return decode_gif(bytes, budget, sink);
    case ImageFormat::kWebp: return decode_webp(bytes, budget, sink);
    case ImageFormat::kUnknown: break;
  }
  return base::fail("The image format could not be determined");
}

// A JPEG is decoded no larger than the thumbnail needs by libjpeg's own scaling; every format
// goes straight into the fitted image, row by row.
base::Status decode_for_thumbnail(std::span<const std::uint8_t> bytes, const PreviewBudget& budget,
                                  RowSink& sink) {
  if (image_format_of(bytes) != ImageFormat::kJpeg) return decode_rows(bytes, budget, sink);
  QM_TRY_ASSIGN(const ImageSize size, jpeg_size(bytes, budget));
  return decode_jpeg(bytes, budget, sink,
                     jpeg_reduction(size, fitted_size(size, budget.thumbnail_edge)));
}

}  // namespace

RgbaImage resample_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  // An unchanged size returns a copy, so the pixels do not pass through the filter.
  if (width == image.width && height == image.height) return image;
  LanczosResampler resampler({image.width, image.height}, {width, height});
  for (std::uint32_t y = 0; y < image.height; ++y)
    resampler.add_row(y, image.pixels.data() + std::size_t{y} * image.width * 4);
  return resampler.finish();
}

// Integer division rounds the room down, and the tighter side decides. For 4000x3000 fitted to
// 512x384, 4000/1024 and 3000/768 both give 3, so 8 and 4 are passed over and 2 is returned.
// Doubling in 64 bits cannot overflow; both fitted sides must be nonzero, since they divide.
unsigned jpeg_reduction(ImageSize size, ImageSize fitted) {
  const std::uint64_t room = std::min(size.width / (2 * std::uint64_t{fitted.width}),
                                      size.height / (2 * std::uint64_t{fitted.height}));
  for (unsigned factor : {8U, 4U, 2U}) {
    if (room >= factor) return factor;
  }
  return 1;
}

base::Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes,
                                     const PreviewBudget& budget) {
  WholeImageSink sink;
  QM_TRY(decode_rows(bytes, budget, sink));
  return sink.take();
}

base::Result<RgbaImage> decode_jpeg_image(std::span<const std::uint8_t> bytes,
                                          const PreviewBudget& budget, unsigned reduction) {
  WholeImageSink sink;
  QM_TRY(decode_jpeg(bytes, budget, sink, reduction));
  return sink.take();
}

std::optional<Thumbnail> make_image_thumbnail(std::span<const std::uint8_t> bytes,
                                              const PreviewBudget& budget) {
  FittedImageSink sink(budget.thumbnail_edge);
  if (!decode_for_thumbnail(bytes, budget, sink)) return std::nullopt;
  // An image already of the fitted size (a square of the edge) is encoded as it is.
  const std::optional<RgbaImage> fitted = sink.finish();
  // A decode that started no rows leaves no image, and one without area is refused before it
  // reaches the encoder.
  if (!fitted || fitted->width == 0 || fitted->height == 0) return std::nullopt;
  auto jpeg = encode_jpeg(*fitted, kJpegQuality);
  if (!jpeg) return std::nullopt;
  return Thumbnail{std::move(*jpeg), fitted->width, fitted->height};
}

}  // namespace quillmox::workspace::preview
