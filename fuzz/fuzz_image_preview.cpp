// Any bytes as an image: the header reader under every mime type, and a thumbnail within a small
// pixel cap. No crash, no sanitizer report, no read out of range; a thumbnail fits its square.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/preview_fuzz_input.hpp"
#include "workspace/preview/image_header.hpp"
#include "workspace/preview/image_thumbnail.hpp"

using namespace quillmox;
using namespace quillmox::workspace::preview;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const std::string_view mime : {"image/png", "image/gif", "image/jpeg", "image/webp"})
    // Any answer will do; only crashes count.
    (void)image_dimensions_from_header(mime, bytes);
  const auto budget = fuzzing::small_budget();
  if (const auto thumbnail = make_image_thumbnail(bytes, budget)) {
    fuzzing::require(thumbnail->width >= 1 && thumbnail->width <= budget.thumbnail_edge);
    fuzzing::require(thumbnail->height >= 1 && thumbnail->height <= budget.thumbnail_edge);
    fuzzing::require(thumbnail->jpeg.size() > 2 && thumbnail->jpeg[0] == 0xFF);
  }
  return 0;
}
