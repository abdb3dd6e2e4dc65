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
// and comment are read up to 64 KiB each: a longer name is not kept, and past a field that long
// the rest of the header (the comment, the header CRC) is not read, so a field without an end
// costs no more than the cap.
std::optional<GzipHeader> read_gzip_header(BufferedStream& stream);

// The listing of the gzip file open as `fd`, whose final path component is `file_name`.
WorkspaceResult<ArchiveListing> list_gzip_file(int fd, std::string_view file_name);

}  // namespace quillmox::workspace::preview
