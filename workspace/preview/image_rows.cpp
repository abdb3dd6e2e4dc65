/*
 * Scales images while their rows arrive, holding one input row and the output's running sums
 * instead of the whole source. The filter weights for both axes are computed once; each row is
 * then shrunk or stretched across and added, weighted, to the output rows it touches, and
 * finishing rounds the sums to bytes. The fitting sink needs its output size asked for before it
 * is started, because that size decides between plain storage and resampling.
 */
#include "workspace/preview/image_rows.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillmox::workspace::preview {
namespace {

constexpr double kLanczosLobes = 3.0;

double sinc(double x) {
  // The limit at zero; the division below would give NaN.
  if (x == 0.0) return 1.0;
  const double pi_x = std::numbers::pi * x;
  return std::sin(pi_x) / pi_x;
}

double lanczos3(double x) {
  if (x <= -kLanczosLobes || x >= kLanczosLobes) return 0.0;
  return sinc(x) * sinc(x / kLanczosLobes);
}

// The filter's support widened by the scale when shrinking.
LanczosResampler::Taps lanczos_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  // Enlarging keeps the full support of three input pixels; a narrower one could leave an output
  // position with no taps. Shrinking 8 to 4 gives scale 2, support 6 and stride 13.
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLanczosLobes * filter_scale;
  LanczosResampler::Taps taps;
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
    // Dividing by the total makes the weights sum to one, so a flat colour keeps its value even
    // where the image edge cuts taps off.
    for (std::uint32_t k = 0; k < count; ++k)
      taps.weights[out * taps.stride + k] = static_cast<float>(total != 0.0 ? row[k] / total : 0.0);
    taps.first[out] = first;
    taps.count[out] = count;
  }
  return taps;
}

// The first output position whose taps end after input position `at`.
std::size_t first_reaching(const LanczosResampler::Taps& taps, std::uint32_t at) {
  std::size_t low = 0;
  std::size_t high = taps.first.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    // The end is exclusive: when 8 rows shrink to 4, output 0 covers rows 0 to 6, so for row 7 it
    // is passed over and the search gives 1.
    if (taps.first[middle] + taps.count[middle] <= at) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// Lanczos weights can be negative, so sums may overshoot either way; clamping before the cast
// stops 260 from wrapping to 4.
std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

// The tighter side sets the ratio, and smaller images are enlarged: with edge 256, 4000x3000
// becomes 256x192. A very thin side is held at one pixel, as when 10000x10 becomes 256x1.
ImageSize fitted_size(ImageSize size, std::uint32_t edge) {
  const double ratio =
      std::min(static_cast<double>(edge) / size.width, static_cast<double>(edge) / size.height);
  const auto side = [ratio](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(length * ratio)));
  };
  return {side(size.width), side(size.height)};
}

LanczosResampler::LanczosResampler(ImageSize from, ImageSize to)
    : from_(from),
      to_(to),
      across_(lanczos_taps(from.width, to.width)),
      down_(lanczos_taps(from.height, to.height)),
      line_(std::size_t{from.width} * 4),
      resized_(std::size_t{to.width} * 4),
      sums_(std::size_t{to.width} * to.height * 4) {}

void LanczosResampler::add_row(std::uint32_t y, const std::uint8_t* rgba) {
  // The output rows whose taps reach row y: both their first rows and their ends grow with the
  // output row.
  const std::size_t begin = first_reaching(down_, y);
  const auto end = static_cast<std::size_t>(
      std::upper_bound(down_.first.begin(), down_.first.end(), y) - down_.first.begin());
  if (begin >= end) return;
  for (std::size_t i = 0; i < line_.size(); ++i) line_[i] = rgba[i];
  // The horizontal pass runs once per input row, and its result serves each output row that needs
  // it.
  for (std::uint32_t x = 0; x < to_.width; ++x) {
    const float* weight = across_.weights.data() + x * across_.stride;
    const float* source = line_.data() + static_cast<std::size_t>(across_.first[x]) * 4;
    float acc[4] = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < across_.count[x]; ++k) {
      for (int c = 0; c < 4; ++c) acc[c] += weight[k] * source[k * 4 + c];
    }
    std::copy(acc, acc + 4, resized_.begin() + static_cast<std::ptrdiff_t>(x) * 4);
  }
  for (std::size_t out = begin; out < end; ++out) {
    // The bounds found above keep y within this output row's taps, so the index cannot go negative
    // or run into the next row's weights.
    const float weight = down_.weights[out * down_.stride + (y - down_.first[out])];
    float* sum = sums_.data() + out * resized_.size();
    for (std::size_t i = 0; i < resized_.size(); ++i) sum[i] += weight * resized_[i];
  }
}

RgbaImage LanczosResampler::finish() const {
  RgbaImage out{to_.width, to_.height, std::vector<std::uint8_t>(sums_.size())};
  std::transform(sums_.begin(), sums_.end(), out.pixels.begin(), to_byte);
  return out;
}

void WholeImageSink::start(ImageSize rows) {
  image_ = {rows.width, rows.height,
            std::vector<std::uint8_t>(std::size_t{rows.width} * rows.height * 4)};
}

// Adds onto the zeros set by start, so a row may come in several parts if each is zero where
// another has pixels; overlapping values would sum and wrap at 256.
void WholeImageSink::add_row(std::uint32_t y, const std::uint8_t* rgba) {
  std::uint8_t* row = image_.pixels.data() + std::size_t{y} * image_.width * 4;
  for (std::size_t i = 0; i < std::size_t{image_.width} * 4; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + rgba[i]);
}

ImageSize FittedImageSink::output_for(ImageSize declared) {
  fitted_ = fitted_size(declared, edge_);
  return fitted_;
}

void FittedImageSink::start(ImageSize rows) {
  // Compares the size actually delivered, which a decoder's own scaling may have made smaller than
  // the declared one.
  if (rows == fitted_) {
    whole_.emplace().start(rows);
  } else {
    resampler_.emplace(rows, fitted_);
  }
}

void FittedImageSink::add_row(std::uint32_t y, const std::uint8_t* rgba) {
  if (whole_) whole_->add_row(y, rgba);
  if (resampler_) resampler_->add_row(y, rgba);
}

std::optional<RgbaImage> FittedImageSink::finish() {
  if (whole_) return whole_->take();
  if (resampler_) return resampler_->finish();
  // Reached when start was never called.
  return std::nullopt;
}

}  // namespace quillmox::workspace::preview
