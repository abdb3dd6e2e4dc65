#include "workspace/preview/gzip_listing.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cerrno>

#include "base/utf8.hpp"
#include "workspace/preview/archive_path.hpp"
#include "workspace/preview/file_reads.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr std::uint8_t kText = 1 << 0;
constexpr std::uint8_t kHeaderCrc = 1 << 1;
constexpr std::uint8_t kExtra = 1 << 2;
constexpr std::uint8_t kName = 1 << 3;
constexpr std::uint8_t kComment = 1 << 4;
constexpr std::uint8_t kKnownFlags = kText | kHeaderCrc | kExtra | kName | kComment;
// The longest name kept; a longer one is only scanned for its end.
constexpr std::size_t kFieldCap = 65536;
// Field bytes scanned between two looks at the clock.
constexpr std::size_t kClockStride = 65536;
constexpr std::string_view kNamelessEntry = "compressed-file";

// Reads header bytes and keeps their CRC-32 for the optional header check.
class HeaderBytes {
 public:
  HeaderBytes(BufferedStream& stream, const ListingCollector& listing)
      : stream_(stream), listing_(listing) {}

  bool take(std::span<std::uint8_t> into) {
    const auto got = stream_.read(into);
    if (!got || *got < into.size()) return false;
    crc_ = crc32(crc_, into.data(), static_cast<uInt>(into.size()));
    return true;
  }
  // A zero-terminated field read to its end; its bytes kept in `out` while they stay within the
  // cap, none of them once it is longer. False when the data or the time ends first: an end may
  // be gigabytes away or never come.
  bool take_zero_terminated(std::string* out) {
    for (std::size_t taken = 0;; ++taken) {
      if (taken % kClockStride == kClockStride - 1 && listing_.past_deadline()) return false;
      std::uint8_t byte = 0;
      if (!take(std::span(&byte, 1))) return false;
      if (byte == 0) return true;
      if (out == nullptr) continue;
      if (taken < kFieldCap) {
        out->push_back(static_cast<char>(byte));
      } else if (taken == kFieldCap) {
        out->clear();
        out->shrink_to_fit();
        out = nullptr;
      }
    }
  }
  std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

 private:
  BufferedStream& stream_;
  const ListingCollector& listing_;
  uLong crc_ = crc32(0, nullptr, 0);
};

// The final component without its last extension, as a path's stem is taken (".gz" stays).
std::string_view stem_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

std::string entry_path(const GzipHeader& header, std::string_view file_name) {
  if (header.name && base::is_valid_utf8(*header.name)) {
    if (auto normalised = normalize_archive_path(*header.name)) return std::move(*normalised);
  }
  const std::string_view stem = stem_of(file_name);
  if (base::is_valid_utf8(stem)) return std::string(stem);
  return std::string(kNamelessEntry);
}

}  // namespace

std::optional<GzipHeader> read_gzip_header(BufferedStream& stream,
                                           const ListingCollector& listing) {
  HeaderBytes bytes(stream, listing);
  std::array<std::uint8_t, 10> fixed{};
  if (!bytes.take(fixed)) return std::nullopt;
  const std::uint8_t flags = fixed[3];
  if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8 || (flags & ~kKnownFlags) != 0)
    return std::nullopt;
  GzipHeader header;
  header.mtime = static_cast<std::uint32_t>(fixed[4]) | static_cast<std::uint32_t>(fixed[5]) << 8 |
                 static_cast<std::uint32_t>(fixed[6]) << 16 |
                 static_cast<std::uint32_t>(fixed[7]) << 24;
  if ((flags & kExtra) != 0) {
    std::array<std::uint8_t, 2> length{};
    if (!bytes.take(length)) return std::nullopt;
    std::size_t remaining = length[0] | static_cast<std::size_t>(length[1]) << 8;
    std::array<std::uint8_t, 256> scratch{};
    while (remaining > 0) {
      const std::size_t step = std::min(remaining, scratch.size());
      if (!bytes.take(std::span(scratch).first(step))) return std::nullopt;
      remaining -= step;
    }
  }
  if ((flags & kName) != 0) {
    std::string name;
    if (!bytes.take_zero_terminated(&name)) return std::nullopt;
    // A name longer than the cap was not kept: the entry is named by the file's stem.
    if (!name.empty()) header.name = std::move(name);
  }
  if ((flags & kComment) != 0 && !bytes.take_zero_terminated(nullptr)) return std::nullopt;
  if ((flags & kHeaderCrc) != 0) {
    const std::uint32_t expected = bytes.crc() & 0xFFFF;
    std::array<std::uint8_t, 2> stored{};
    if (!bytes.take(stored)) return std::nullopt;
    if ((stored[0] | static_cast<std::uint32_t>(stored[1]) << 8) != expected) return std::nullopt;
  }
  return header;
}

WorkspaceResult<ArchiveListing> list_gzip_file(int fd, std::string_view file_name,
                                               const PreviewBudget& budget) {
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return tl::unexpected(workspace_error_from_io(std::error_code(errno, std::generic_category())));
  BufferedStream stream(file_chunks(fd, static_cast<std::uint64_t>(status.st_size)));
  const ListingCollector clock(budget);
  const auto header = read_gzip_header(stream, clock);
  if (!header) return tl::unexpected(archive_unreadable_error());
  // The trailer's length of the original, modulo 2^32, from a fresh look at the file's size.
  if (::fstat(fd, &status) != 0)
    return tl::unexpected(workspace_error_from_io(std::error_code(errno, std::generic_category())));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size < 4) return tl::unexpected(archive_unreadable_error());
  std::array<std::uint8_t, 4> trailer{};
  auto got = read_at(fd, size - 4, trailer);
  if (!got) return tl::unexpected(workspace_error_from_io(got.error()));
  if (*got < trailer.size()) return tl::unexpected(archive_unreadable_error());
  const std::uint64_t original = *LittleEndianCursor(trailer).u32();
  std::optional<std::uint64_t> mtime;
  if (header->mtime != 0) mtime = header->mtime;
  return ArchiveListing{{{entry_path(*header, file_name), false, original, mtime}}, false};
}

}  // namespace quillmox::workspace::preview
