// Any bytes after a selector byte as a tar (0), a gzip-compressed tar (1) or a single gzip file
// (2): a listing or "archive could not be read", never a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>

#include "fuzz/preview_fuzz_input.hpp"
#include "workspace/preview/byte_stream.hpp"
#include "workspace/preview/gzip_listing.hpp"
#include "workspace/preview/tar_listing.hpp"

using namespace quillmox;
using namespace quillmox::workspace::preview;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto fd = fuzzing::memory_file({data + 1, size - 1});
  const auto budget = fuzzing::small_budget();
  workspace::WorkspaceResult<ArchiveListing> listing = tl::unexpected(archive_unreadable_error());
  switch (data[0] % 3) {
    case 0: {
      BufferedStream stream(file_chunks(fd.get(), size - 1));
      listing = list_tar_entries(stream, budget);
      break;
    }
    case 1: {
      BufferedStream stream(
          inflated_chunks(file_chunks(fd.get(), size - 1), budget.inflated_tar_cap));
      listing = list_tar_entries(stream, budget);
      break;
    }
    default:
      listing = list_gzip_file(fd.get(), "input.txt.gz", budget);
      if (listing) fuzzing::require(listing->entries.size() == 1 && !listing->has_more);
      break;
  }
  if (listing) {
    fuzzing::check_listing(*listing, budget);
  } else {
    fuzzing::require(listing.error().message == kArchiveUnreadableText);
  }
  return 0;
}
