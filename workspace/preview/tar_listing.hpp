#pragma once
// Our own tar reader (ustar, GNU and pax headers) and the listing of a tar stream, plain or
// gzip-compressed. Entry data is skipped, never kept.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "workspace/preview/archive_listing.hpp"
#include "workspace/preview/byte_stream.hpp"

namespace quillmox::workspace::preview {

struct TarEntry {
  std::string name;  // the bytes of the full path: GNU long name, pax path, or prefix/name
  char type = '0';
  std::uint64_t size = 0;  // the real size of a GNU sparse file; 0 when it cannot be read
  std::optional<std::uint64_t> modified_unix_seconds;
};
struct TarEnd {};
struct TarBroken {};
using TarItem = std::variant<TarEntry, TarEnd, TarBroken>;

class TarReader {
 public:
  explicit TarReader(BufferedStream& stream) : stream_(stream) {}
  // The next listed entry, the end of the archive, or a broken entry. Long-name, pax and link
  // headers are taken in along the way and not returned.
  TarItem next();

 private:
  BufferedStream& stream_;
  std::uint64_t pending_skip_ = 0;
};

// The listing loop over `stream`: a broken entry before anything is listed, or a name that is
// not UTF-8, gives "archive could not be read"; a later broken entry ends it with `has_more`.
WorkspaceResult<ArchiveListing> list_tar_entries(BufferedStream& stream,
                                                 const PreviewBudget& budget);

}  // namespace quillmox::workspace::preview
