#pragma once
// The bounds that keep one preview cheap, in one value so tests and fuzz targets can shrink them
// and drive the clock; production uses the defaults.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace quillmox::workspace::preview {

using PreviewClock = std::function<std::chrono::steady_clock::time_point()>;

struct PreviewBudget {
  // Entries an archive listing or objects a database listing shows.
  std::size_t listed_entries = 50;
  // Wall time of one listing or one schema query, on the monotonic clock.
  std::chrono::steady_clock::duration time_budget = std::chrono::seconds(3);
  // Archives (all but a single gzip file) larger than this are not opened.
  std::uint64_t archive_size_cap = 268435456;
  // Bytes a gzip-compressed tar may inflate to before its listing sees the end.
  std::uint64_t inflated_tar_cap = 67108864;
  // A side above this asks for a thumbnail, which fits a square of this edge.
  std::uint32_t thumbnail_edge = 512;
  // Width times height an image may declare and still be decoded.
  std::uint64_t pixel_cap = 67108864;
  // The longest side an image may declare: a decoded row and the resampler's filter taps grow
  // with it.
  std::uint32_t side_cap = 262144;
  // What a decoder may hold for one image beside the rows it hands on: libjpeg's memory limit
  // (a progressive image's coefficients), and the whole image libwebp keeps of a lossless one or
  // of a lossy one's alpha plane.
  std::uint64_t decoder_memory = 33554432;
  PreviewClock now = [] { return std::chrono::steady_clock::now(); };
};

// The default bounds.
const PreviewBudget& default_preview_budget();

}  // namespace quillmox::workspace::preview
