#pragma once
// The first entries of a zip archive, read from its central directory without inflating or
// decrypting anything.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "workspace/preview/archive_listing.hpp"

namespace quillmox::workspace::preview {

// The listing of the zip archive open as `fd`, `size` bytes long. Every allocation is bounded by
// the bytes present, never by the counts or sizes the archive claims. An archive that cannot be
// read, or a listed entry whose local header is not there, gives "archive could not be read".
WorkspaceResult<ArchiveListing> list_zip_entries(int fd, std::uint64_t size,
                                                 const PreviewBudget& budget);

// An entry name without the UTF-8 flag, read as IBM code page 437.
std::string cp437_to_utf8(std::span<const std::uint8_t> name);

// An MS-DOS date and time as seconds since 1970 with the stored clock read as UTC; none when the
// fields do not form a valid date and time.
std::optional<std::uint64_t> dos_date_time_to_unix(std::uint16_t date, std::uint16_t time);

}  // namespace quillmox::workspace::preview
