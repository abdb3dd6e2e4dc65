#pragma once
// Where a decoder puts the rows it decodes, and the two places they go: the whole image, or our
// own Lanczos3 resampler, which keeps only its output, so a thumbnail costs what it shows and
// not what the file declares.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/rgba_image.hpp"
#include "workspace/preview/image_header.hpp"

namespace quillmox::workspace::preview {

using RgbaImage = base::RgbaImage;

// A decoder first tells the size the image declares, then the size its rows come in (smaller
// when the decoder scaled), then the rows. Rows start transparent black; each row given adds
// to what its row holds, so an interlaced image's passes, each zero where it has no pixel, add
// up to the image, and a row never given stays transparent.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The size the whole result will have, which a decoder with scaling of its own may decode
  // down towards.
  virtual ImageSize output_for(ImageSize declared) = 0;
  // Before the first row; the size the rows come in.
  virtual void start(ImageSize rows) = 0;
  // Row `y`, `rows.width` RGBA pixels.
  virtual void add_row(std::uint32_t y, const std::uint8_t* rgba) = 0;
};

// Our own separable Lanczos3 resampling (the filter widened when shrinking), on colours as
// stored: a colour under full transparency survives. Each row is resampled across as it comes
// and added into the output rows it reaches, in the order the rows come: given top to bottom the
// sums are formed in the order of a two-pass resample over the whole image.
class LanczosResampler {
 public:
  LanczosResampler(ImageSize from, ImageSize to);
  void add_row(std::uint32_t y, const std::uint8_t* rgba);
  RgbaImage finish() const;

  // For every output position the first input position it reads and its normalised weights.
  struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `stride` per output position
    std::size_t stride = 0;
  };

 private:
  ImageSize from_;
  ImageSize to_;
  Taps across_;
  Taps down_;
  std::vector<float> line_;     // the row being added, as floats
  std::vector<float> resized_;  // that row resampled across
  std::vector<float> sums_;     // the output rows, `to_.width` * 4 each
};

// The whole image, as decoded.
class WholeImageSink final : public RowSink {
 public:
  ImageSize output_for(ImageSize declared) override { return declared; }
  void start(ImageSize rows) override;
  void add_row(std::uint32_t y, const std::uint8_t* rgba) override;
  RgbaImage take() { return std::move(image_); }

 private:
  RgbaImage image_;
};

// The image fitted into a square of `edge`, with its aspect kept; rows already of the fitted
// size are kept as they come, others go through the resampler.
class FittedImageSink final : public RowSink {
 public:
  explicit FittedImageSink(std::uint32_t edge) : edge_(edge) {}
  ImageSize output_for(ImageSize declared) override;
  void start(ImageSize rows) override;
  void add_row(std::uint32_t y, const std::uint8_t* rgba) override;
  // None when no row size was started.
  std::optional<RgbaImage> finish();

 private:
  std::uint32_t edge_;
  ImageSize fitted_;
  std::optional<WholeImageSink> whole_;
  std::optional<LanczosResampler> resampler_;
};

// The size that fits the square of `edge` with the aspect kept, each side at least 1.
ImageSize fitted_size(ImageSize size, std::uint32_t edge);

}  // namespace quillmox::workspace::preview
