#include "workspace/preview/sevenzip_listing.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <variant>

#include "workspace/preview/archive_library.hpp"
#include "workspace/preview/file_reads.hpp"
#include "workspace/preview/sevenzip_header.hpp"
#include "workspace/preview/sevenzip_header_decoder.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr std::size_t kStartHeaderSize = 32;
constexpr std::array<std::uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Small blocks, so the clock and the data bound are looked at often even while a decoder turns a
// few bytes into megabytes.
constexpr std::size_t kBlockSize = 1024;
// Packed bytes the reader may take from the archive's data once its header is known. Listing
// needs none; libarchive reads the whole target of a link entry into memory as part of its
// header, unpacking whatever precedes it in its folder, and a link target is at most a few KiB.
constexpr std::uint64_t kLinkDataCap = 4096;
constexpr std::uint8_t kPlainHeader = 0x01;
constexpr std::uint8_t kEncodedHeader = 0x17;
constexpr std::uint8_t kPackInfo = 0x06;
constexpr std::uint8_t kSize = 0x09;

struct ArchiveCloser {
  void operator()(archive* a) const { libarchive().read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveCloser>;

// Where the archive's header lies, from the start header.
struct StartHeader {
  std::uint64_t next_offset = 0;  // from the end of the start header
  std::uint64_t next_size = 0;
};

// The signature, and a next header that lies within the file.
std::optional<StartHeader> read_start_header(int fd, std::uint64_t size) {
  std::array<std::uint8_t, kStartHeaderSize> start{};
  if (!read_exact_at(fd, 0, start) || std::memcmp(start.data(), kSignature.data(), 6) != 0)
    return std::nullopt;
  LittleEndianCursor c(std::span<const std::uint8_t>(start).subspan(12));
  const std::uint64_t offset = *c.u64();
  const std::uint64_t length = *c.u64();
  const std::uint64_t room = size - kStartHeaderSize;
  if (offset > room || length > room - offset) return std::nullopt;
  return StartHeader{offset, length};
}

// 7-Zip's variable-length number: the leading one bits of the first byte count the bytes after it.
std::optional<std::uint64_t> read_number(LittleEndianCursor& c) {
  const auto first = c.bytes(1);
  if (!first) return std::nullopt;
  std::uint64_t value = 0;
  std::uint8_t mask = 0x80;
  for (int i = 0; i < 8; ++i, mask >>= 1) {
    if (((*first)[0] & mask) == 0) {
      const std::uint64_t high = (*first)[0] & (mask - 1u);
      return value | high << (8 * i);
    }
    const auto next = c.bytes(1);
    if (!next) return std::nullopt;
    value |= std::uint64_t{(*next)[0]} << (8 * i);
  }
  return value;
}

// The packed bytes of an encoded (compressed) header, which the reader must take from the data
// area before it knows any entry; 0 for a plain header or one this does not understand.
std::uint64_t encoded_header_bytes(int fd, const StartHeader& start) {
  std::array<std::uint8_t, 64> head{};
  const auto got = read_at(fd, kStartHeaderSize + start.next_offset,
                           std::span(head).first(std::min<std::uint64_t>(64, start.next_size)));
  if (!got || *got < 4 || head[0] != kEncodedHeader || head[1] != kPackInfo) return 0;
  LittleEndianCursor c(std::span<const std::uint8_t>(head).first(*got).subspan(2));
  const auto position = read_number(c);
  const auto streams = read_number(c);
  const auto marker = c.bytes(1);
  if (!position || !streams || !marker || (*marker)[0] != kSize || *streams > 4) return 0;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < *streams; ++i) {
    const auto length = read_number(c);
    if (!length) return 0;
    total += *length;
  }
  return total;
}

// What libarchive reads, through callbacks that keep the budget inside its reads: past the
// deadline, or past the data bound, a read fails and the listing stops where it is.
class BudgetedSource {
 public:
  BudgetedSource(int fd, std::uint64_t size, const StartHeader& start,
                 const ListingCollector& listing)
      : fd_(fd),
        size_(size),
        data_end_(kStartHeaderSize + start.next_offset),
        data_allowance_(encoded_header_bytes(fd, start) + kLinkDataCap),
        listing_(listing) {}

  bool refused() const { return refused_; }

  static la_ssize_t read(archive* reader, void* self, const void** block) {
    return static_cast<BudgetedSource*>(self)->read_block(reader, block);
  }
  static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence) {
    return static_cast<BudgetedSource*>(self)->seek_to(offset, whence);
  }
  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    auto* source = static_cast<BudgetedSource*>(self);
    const auto step =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<la_int64_t>(request, 0)),
                                source->size_ - source->position_);
    source->position_ += step;
    return static_cast<la_int64_t>(step);
  }

 private:
  la_ssize_t read_block(archive* reader, const void** block) {
    if (listing_.past_deadline()) return refuse(reader);
    // Only the bytes of the data area count, not the start header or the header after the data.
    const std::uint64_t from = std::max<std::uint64_t>(position_, kStartHeaderSize);
    const std::uint64_t to = std::min<std::uint64_t>(position_ + kBlockSize, data_end_);
    const std::uint64_t data = to > from ? to - from : 0;
    if (data > data_allowance_) return refuse(reader);
    data_allowance_ -= data;
    auto got = read_at(fd_, position_, block_);
    if (!got) {
      libarchive().set_error(reader, EIO, "read failed");
      return ARCHIVE_FATAL;
    }
    position_ += *got;
    *block = block_.data();
    return static_cast<la_ssize_t>(*got);
  }

  la_ssize_t refuse(archive* reader) {
    refused_ = true;
    libarchive().set_error(reader, ECANCELED, "preview budget spent");
    return ARCHIVE_FATAL;
  }

  la_int64_t seek_to(la_int64_t offset, int whence) {
    const std::int64_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? static_cast<std::int64_t>(position_)
                                                   : static_cast<std::int64_t>(size_);
    const std::int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    position_ = static_cast<std::uint64_t>(target);
    return target;
  }

  const int fd_;
  const std::uint64_t size_;
  const std::uint64_t data_end_;
  std::uint64_t data_allowance_;
  const ListingCollector& listing_;
  std::uint64_t position_ = 0;
  bool refused_ = false;
  std::array<std::uint8_t, kBlockSize> block_{};
};

// An encoded header decoded here and the header it stands for walked too: libarchive sizes its
// tables by that one as much as by a plain header. A coder not decoded here is left to libarchive
// with what the walk of the encoded header checked.
bool decoded_header_within_bounds(int fd, const StartHeader& start,
                                  std::span<const std::uint8_t> header,
                                  const SevenZipHeaderBounds& bounds) {
  const auto encoded = sevenzip_encoded_header(header, bounds);
  if (!encoded) return true;
  // Packed bytes lie in the data area, before the header.
  if (encoded->pack_offset > start.next_offset ||
      encoded->pack_size > start.next_offset - encoded->pack_offset ||
      encoded->pack_size > bounds.header_bytes)
    return false;
  const auto packed = read_at_most(fd, kStartHeaderSize + encoded->pack_offset, encoded->pack_size);
  if (!packed || packed->size() != encoded->pack_size) return false;
  const SevenZipDecodedHeader decoded = decode_sevenzip_header(*encoded, *packed);
  if (std::holds_alternative<SevenZipCoderUnknown>(decoded)) return true;
  const auto* plain = std::get_if<std::vector<std::uint8_t>>(&decoded);
  // libarchive reads one level of encoding; a header encoded twice is not a real archive.
  return plain != nullptr && !plain->empty() && (*plain)[0] == kPlainHeader &&
         sevenzip_header_within_bounds(*plain, bounds);
}

// The next header, read whole (libarchive reads it whole too) and walked before libarchive sizes
// anything by it; an archive without one (nothing in it) has nothing to check.
bool header_within_bounds(int fd, const StartHeader& start) {
  const SevenZipHeaderBounds bounds;
  if (start.next_size == 0) return true;
  if (start.next_size > bounds.header_bytes) return false;
  const auto header = read_at_most(fd, kStartHeaderSize + start.next_offset, start.next_size);
  return header && header->size() == start.next_size &&
         sevenzip_header_within_bounds(*header, bounds) &&
         decoded_header_within_bounds(fd, start, *header, bounds);
}

// libarchive's 7z reader turns a time before 1970 into 0, so 0 is taken for no time at all: only
// an entry stamped exactly at the epoch loses its time.
std::optional<std::uint64_t> modified_time(archive_entry* entry) {
  if (libarchive().entry_mtime_is_set(entry) == 0) return std::nullopt;
  const auto seconds = libarchive().entry_mtime(entry);
  if (seconds <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

WorkspaceResult<ArchiveListing> list_7z_entries(int fd, std::uint64_t size,
                                                const PreviewBudget& budget) {
  if (archive_library() == nullptr) return tl::unexpected(archive_unreadable_error());
  const auto start = size < kStartHeaderSize ? std::nullopt : read_start_header(fd, size);
  if (!start || !header_within_bounds(fd, *start))
    return tl::unexpected(archive_unreadable_error());
  // The whole read is bounded by this clock; the listing's own deadline starts after the header.
  const ListingCollector whole_read(budget);
  BudgetedSource source(fd, size, *start, whole_read);
  ArchiveHandle reader(libarchive().read_new());
  if (!reader || libarchive().read_support_format_7zip(reader.get()) != ARCHIVE_OK ||
      libarchive().read_set_read_callback(reader.get(), BudgetedSource::read) != ARCHIVE_OK ||
      libarchive().read_set_seek_callback(reader.get(), BudgetedSource::seek) != ARCHIVE_OK ||
      libarchive().read_set_skip_callback(reader.get(), BudgetedSource::skip) != ARCHIVE_OK ||
      libarchive().read_set_callback_data(reader.get(), &source) != ARCHIVE_OK ||
      libarchive().read_open1(reader.get()) != ARCHIVE_OK)
    return tl::unexpected(archive_unreadable_error());
  archive_entry* entry = nullptr;
  // The first call reads the whole header; the time budget starts after it.
  int status = libarchive().read_next_header(reader.get(), &entry);
  ListingCollector listing(budget);
  if (source.refused()) return std::move(listing).finish(true);
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN && status != ARCHIVE_EOF)
    return tl::unexpected(archive_unreadable_error());
  for (; status != ARCHIVE_EOF; status = libarchive().read_next_header(reader.get(), &entry)) {
    // Stopped inside a read (the clock, or a link's data): what was listed stands.
    if (source.refused()) return std::move(listing).finish(true);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return tl::unexpected(archive_unreadable_error());
    if (listing.past_deadline()) return std::move(listing).finish(true);
    const char* name = libarchive().entry_pathname_utf8(entry);
    if (name == nullptr) name = libarchive().entry_pathname(entry);
    if (name == nullptr) continue;
    const auto offered = listing.offer(
        name, libarchive().entry_filetype(entry) == AE_IFDIR,
        static_cast<std::uint64_t>(std::max<la_int64_t>(libarchive().entry_size(entry), 0)),
        modified_time(entry));
    if (offered == ListingCollector::Offer::kFull) return std::move(listing).finish(true);
  }
  return std::move(listing).finish(false);
}

}  // namespace quillmox::workspace::preview
