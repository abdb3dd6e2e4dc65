#pragma once
// What the preview fuzz targets share: the input as an open file in memory (the listers read
// descriptors), bounds small enough that a claimed size driving an allocation shows up under the
// malloc limit, and the checks every listing must pass.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/detail/unique_fd.hpp"
#include "workspace/preview/archive_listing.hpp"

namespace quillmox::fuzzing {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline platform::detail::UniqueFd memory_file(std::span<const std::uint8_t> bytes) {
  platform::detail::UniqueFd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
  require(fd.get() >= 0);
  require(::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  return fd;
}

inline workspace::preview::PreviewBudget small_budget() {
  workspace::preview::PreviewBudget budget;
  budget.listed_entries = 8;
  budget.inflated_tar_cap = 1 << 20;
  budget.thumbnail_edge = 32;
  budget.pixel_cap = 1 << 20;
  budget.decoder_memory = 16 << 20;
  return budget;
}

// Within the cap, and every path relative, "/"-separated, with no parent component.
inline void check_listing(const workspace::preview::ArchiveListing& listing,
                          const workspace::preview::PreviewBudget& budget) {
  require(listing.entries.size() <= budget.listed_entries);
  for (const auto& entry : listing.entries) {
    const std::string_view path = entry.path;
    require(!path.starts_with('/') && path.find('\\') == std::string_view::npos);
    for (std::size_t start = 0; start <= path.size();) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      require(path.substr(start, end - start) != "..");
      start = end + 1;
    }
  }
}

}  // namespace quillmox::fuzzing
