#pragma once
// A single gzip file listed as its one entry, from its member header and its trailer only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/preview/archive_listing.hpp"
#include "workspace/preview/byte_stream.hpp"

namespace quillmox::workspace::preview {

struct GzipHeader {
  std::optional<std::string> name;  // absent when not stored, or longer than we keep
  std::uint32_t mtime = 0;
};

// The member header at the start of `stream`; none when it is damaged, ends early, or is still
// being read when `listing`'s deadline passes. A name is kept up to 64 KiB: past that it is only
// scanned for its end, as the comment is, so a field without an end costs its reading time and
// never more memory.
std::optional<GzipHeader> read_gzip_header(BufferedStream& stream, const ListingCollector& listing);

// The listing of the gzip file open as `fd`, whose final path component is `file_name`.
WorkspaceResult<ArchiveListing> list_gzip_file(int fd, std::string_view file_name,
                                               const PreviewBudget& budget);

}  // namespace quillmox::workspace::preview
