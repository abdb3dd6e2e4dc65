#include "workspace/preview/sevenzip_listing.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "workspace/preview/file_reads.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr std::size_t kStartHeaderSize = 32;
constexpr std::array<std::uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::size_t kBlockSize = 16384;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveCloser>;

// The signature, and a next header that lies within the file.
bool start_header_fits(int fd, std::uint64_t size) {
  std::array<std::uint8_t, kStartHeaderSize> start{};
  if (!read_exact_at(fd, 0, start) || std::memcmp(start.data(), kSignature.data(), 6) != 0)
    return false;
  LittleEndianCursor c(std::span<const std::uint8_t>(start).subspan(12));
  const std::uint64_t offset = *c.u64();
  const std::uint64_t length = *c.u64();
  const std::uint64_t room = size - kStartHeaderSize;
  return offset <= room && length <= room - offset;
}

// libarchive's 7z reader turns a time before 1970 into 0, so 0 is taken for no time at all: only
// an entry stamped exactly at the epoch loses its time.
std::optional<std::uint64_t> modified_time(archive_entry* entry) {
  if (archive_entry_mtime_is_set(entry) == 0) return std::nullopt;
  const auto seconds = archive_entry_mtime(entry);
  if (seconds <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

WorkspaceResult<ArchiveListing> list_7z_entries(int fd, std::uint64_t size,
                                                const PreviewBudget& budget) {
  if (size < kStartHeaderSize || !start_header_fits(fd, size) || ::lseek(fd, 0, SEEK_SET) != 0)
    return tl::unexpected(archive_unreadable_error());
  ArchiveHandle reader(archive_read_new());
  if (!reader || archive_read_support_format_7zip(reader.get()) != ARCHIVE_OK ||
      archive_read_open_fd(reader.get(), fd, kBlockSize) != ARCHIVE_OK)
    return tl::unexpected(archive_unreadable_error());
  archive_entry* entry = nullptr;
  // The first call reads the whole header; the time budget starts after it.
  int status = archive_read_next_header(reader.get(), &entry);
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN && status != ARCHIVE_EOF)
    return tl::unexpected(archive_unreadable_error());
  ListingCollector listing(budget);
  for (; status != ARCHIVE_EOF; status = archive_read_next_header(reader.get(), &entry)) {
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return tl::unexpected(archive_unreadable_error());
    if (listing.past_deadline()) return std::move(listing).finish(true);
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    if (name == nullptr) continue;
    const auto offered = listing.offer(
        name, archive_entry_filetype(entry) == AE_IFDIR,
        static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)),
        modified_time(entry));
    if (offered == ListingCollector::Offer::kFull) return std::move(listing).finish(true);
  }
  return std::move(listing).finish(false);
}

}  // namespace quillmox::workspace::preview
