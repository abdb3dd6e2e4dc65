#include "workspace/preview/image_thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "workspace/preview/image_codecs.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr double kLanczosLobes = 3.0;
constexpr int kJpegQuality = 82;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double pi_x = std::numbers::pi * x;
  return std::sin(pi_x) / pi_x;
}

double lanczos3(double x) {
  if (x <= -kLanczosLobes || x >= kLanczosLobes) return 0.0;
  return sinc(x) * sinc(x / kLanczosLobes);
}

// For every output position the first input position it reads and its normalised weights, the
// filter's support widened by the scale when shrinking.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output position
  std::size_t stride = 0;
};

Taps lanczos_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLanczosLobes * filter_scale;
  Taps taps;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(taps.stride * out_size, 0.0F);
  std::vector<double> row(taps.stride);
  for (std::uint32_t out = 0; out < out_size; ++out) {
    const double center = (out + 0.5) * scale;
    const auto low = static_cast<std::int64_t>(center - support + 0.5);
    const auto high = static_cast<std::int64_t>(center + support + 0.5);
    const auto first = static_cast<std::uint32_t>(std::max<std::int64_t>(low, 0));
    const auto last = static_cast<std::uint32_t>(std::min<std::int64_t>(high, in_size));
    const std::uint32_t count = std::min<std::uint32_t>(last - first, taps.stride);
    double total = 0.0;
    for (std::uint32_t k = 0; k < count; ++k) {
      row[k] = lanczos3((first + k - center + 0.5) / filter_scale);
      total += row[k];
    }
    for (std::uint32_t k = 0; k < count; ++k)
      taps.weights[out * taps.stride + k] = static_cast<float>(total != 0.0 ? row[k] / total : 0.0);
    taps.first[out] = first;
    taps.count[out] = count;
  }
  return taps;
}

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Rows of `height` pixels from `width` to `out_width` wide, kept as floats for the second pass.
std::vector<float> resample_rows(const std::uint8_t* pixels, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t out_width) {
  const Taps taps = lanczos_taps(width, out_width);
  std::vector<float> out(static_cast<std::size_t>(out_width) * height * 4);
  std::vector<float> line(static_cast<std::size_t>(width) * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = pixels + static_cast<std::size_t>(y) * width * 4;
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = in[i];
    float* row = out.data() + static_cast<std::size_t>(y) * out_width * 4;
    for (std::uint32_t x = 0; x < out_width; ++x) {
      const float* weight = taps.weights.data() + x * taps.stride;
      const float* source = line.data() + static_cast<std::size_t>(taps.first[x]) * 4;
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < taps.count[x]; ++k) {
        for (int c = 0; c < 4; ++c) acc[c] += weight[k] * source[k * 4 + c];
      }
      std::memcpy(row + static_cast<std::size_t>(x) * 4, acc, sizeof acc);
    }
  }
  return out;
}

RgbaImage resample_columns(const std::vector<float>& rows, std::uint32_t width,
                           std::uint32_t height, std::uint32_t out_height) {
  const Taps taps = lanczos_taps(height, out_height);
  RgbaImage out{width, out_height, std::vector<std::uint8_t>(std::size_t{width} * out_height * 4)};
  const std::size_t row_length = static_cast<std::size_t>(width) * 4;
  std::vector<float> acc(row_length);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0F);
    const float* weight = taps.weights.data() + y * taps.stride;
    for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
      const float* source = rows.data() + (taps.first[y] + k) * row_length;
      for (std::size_t i = 0; i < row_length; ++i) acc[i] += weight[k] * source[i];
    }
    std::uint8_t* row = out.pixels.data() + y * row_length;
    for (std::size_t i = 0; i < row_length; ++i) row[i] = to_byte(acc[i]);
  }
  return out;
}

// The size that fits the square with the aspect kept, each side at least 1.
ImageSize fitted_size(ImageSize size, std::uint32_t edge) {
  const double ratio =
      std::min(static_cast<double>(edge) / size.width, static_cast<double>(edge) / size.height);
  const auto side = [ratio](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(length * ratio)));
  };
  return {side(size.width), side(size.height)};
}

// A JPEG is decoded no larger than the thumbnail needs; other formats whole.
base::Result<RgbaImage> decode_for_thumbnail(std::span<const std::uint8_t> bytes,
                                             const PreviewBudget& budget, ImageSize& fitted) {
  if (image_format_of(bytes) != ImageFormat::kJpeg) {
    auto image = decode_image(bytes, budget);
    if (image && image->width != 0 && image->height != 0)
      fitted = fitted_size({image->width, image->height}, budget.thumbnail_edge);
    return image;
  }
  QM_TRY_ASSIGN(const ImageSize size, jpeg_size(bytes, budget));
  fitted = fitted_size(size, budget.thumbnail_edge);
  return decode_jpeg(bytes, budget, jpeg_reduction(size, fitted));
}

}  // namespace

RgbaImage resample_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  const std::vector<float> rows =
      resample_rows(image.pixels.data(), image.width, image.height, width);
  return resample_columns(rows, width, image.height, height);
}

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
  switch (image_format_of(bytes)) {
    case ImageFormat::kPng: return decode_png(bytes, budget);
    case ImageFormat::kJpeg: return decode_jpeg(bytes, budget);
    case ImageFormat::kGif: return decode_gif(bytes, budget);
    case ImageFormat::kWebp: return decode_webp(bytes, budget);
    case ImageFormat::kUnknown: break;
  }
  return base::fail("The image format could not be determined");
}

std::optional<Thumbnail> make_image_thumbnail(std::span<const std::uint8_t> bytes,
                                              const PreviewBudget& budget) {
  ImageSize size;
  auto image = decode_for_thumbnail(bytes, budget, size);
  if (!image || image->width == 0 || image->height == 0) return std::nullopt;
  // An image already of the fitted size (a square of the edge) is encoded as it is.
  RgbaImage fitted = std::move(*image);
  if (fitted.width != size.width || fitted.height != size.height)
    fitted = resample_lanczos3(fitted, size.width, size.height);
  auto jpeg = encode_jpeg(fitted, kJpegQuality);
  if (!jpeg) return std::nullopt;
  return Thumbnail{std::move(*jpeg), fitted.width, fitted.height};
}

}  // namespace quillmox::workspace::preview
