// Any bytes as a 7z archive through libarchive: a listing or "archive could not be read", never
// a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>

#include "fuzz/preview_fuzz_input.hpp"
#include "workspace/preview/sevenzip_listing.hpp"

using namespace quillmox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fd = fuzzing::memory_file({data, size});
  const auto budget = fuzzing::small_budget();
  const auto listing = workspace::preview::list_7z_entries(fd.get(), size, budget);
  if (listing) {
    fuzzing::check_listing(*listing, budget);
  } else {
    fuzzing::require(listing.error().message == workspace::preview::kArchiveUnreadableText);
  }
  return 0;
}
