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

// The member header at the start of `stream`; none when it is damaged or ends early. The name
// and comment are scanned without keeping more than 64 KiB.
std::optional<GzipHeader> read_gzip_header(BufferedStream& stream);

// The listing of the gzip file open as `fd`, whose final path component is `file_name`.
WorkspaceResult<ArchiveListing> list_gzip_file(int fd, std::string_view file_name);

}  // namespace quillmox::workspace::preview
