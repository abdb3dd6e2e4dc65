#pragma once
// The first entries of a 7z archive, from its header only, through libarchive.
#include <cstdint>

#include "workspace/preview/archive_listing.hpp"

namespace quillmox::workspace::preview {

// The listing of the 7z archive open as `fd`, `size` bytes long. A start header whose next
// header lies beyond the file is refused before libarchive reads it; every failure to read the
// header is "archive could not be read".
WorkspaceResult<ArchiveListing> list_7z_entries(int fd, std::uint64_t size,
                                                const PreviewBudget& budget);

}  // namespace quillmox::workspace::preview
