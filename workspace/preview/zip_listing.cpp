#include "workspace/preview/zip_listing.hpp"

#include <array>
#include <unordered_map>
#include <vector>

#include "base/utf8.hpp"
#include "workspace/preview/archive_path.hpp"
#include "workspace/preview/byte_stream.hpp"
#include "workspace/preview/file_reads.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralFixedSize = 46;
constexpr std::size_t kLocalFixedSize = 30;
// The end record and the longest comment it can carry.
constexpr std::uint64_t kEndSearchSpan = kEndSize + 65535;
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;

constexpr std::array<char16_t, 128> kCp437Upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Where the central directory is and how many records it claims.
struct Directory {
  std::uint64_t offset = 0;  // absolute, the bytes before the archive included
  std::uint64_t size = 0;
  std::uint64_t records = 0;
  std::uint64_t archive_start = 0;  // bytes prepended to the archive (a self-extractor's stub)
};

struct Member {
  std::string raw_name;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
};

bool is_leap_year(std::uint32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month) {
  constexpr std::array<std::uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (years from 1970 on).
std::uint64_t days_since_epoch(std::uint32_t year, std::uint32_t month, std::uint32_t day) {
  std::uint64_t days = 0;
  for (std::uint32_t y = 1970; y < year; ++y) days += is_leap_year(y) ? 366 : 365;
  for (std::uint32_t m = 1; m < month; ++m) days += days_in_month(year, m);
  return days + day - 1;
}

std::optional<std::uint32_t> find_end_record(std::span<const std::uint8_t> tail) {
  if (tail.size() < kEndSize) return std::nullopt;
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (LittleEndianCursor(tail.subspan(at, 4)).u32() == kEndSignature)
      return static_cast<std::uint32_t>(at);
  }
  return std::nullopt;
}

// The directory that ends at `end`, where the record naming it begins; whatever lies before its
// claimed offset is a prepended stub. One larger than what precedes `end` is unreadable.
base::Result<Directory> directory_ending_at(std::uint64_t end, std::uint64_t size,
                                            std::uint64_t offset, std::uint64_t records) {
  if (size > end || offset > end - size)
    return tl::unexpected(base::Error("central directory out of range"));
  const std::uint64_t start = end - size - offset;
  return Directory{start + offset, size, records, start};
}

// The zip64 end record named by the locator just before the end record at `end_at`; none when
// there is no locator, a failure when the two disagree.
base::Result<std::optional<Directory>> read_zip64_directory(int fd, std::uint64_t end_at) {
  if (end_at < kZip64LocatorSize) return std::optional<Directory>();
  std::array<std::uint8_t, kZip64LocatorSize> locator{};
  if (!read_exact_at(fd, end_at - kZip64LocatorSize, locator)) return std::optional<Directory>();
  LittleEndianCursor l(locator);
  if (l.u32() != kZip64LocatorSignature) return std::optional<Directory>();
  const auto disk = l.u32();
  const auto record_at = l.u64();
  const auto disks = l.u32();
  if (disk != 0u || disks > 1u) return tl::unexpected(base::Error("multi-disk archive"));
  std::array<std::uint8_t, kZip64EndSize> record{};
  if (*record_at > end_at - kZip64LocatorSize || !read_exact_at(fd, *record_at, record))
    return tl::unexpected(base::Error("zip64 end record out of range"));
  LittleEndianCursor r(record);
  if (r.u32() != kZip64EndSignature) return tl::unexpected(base::Error("zip64 end record lost"));
  r.u64();  // size of the record
  r.u32();  // versions
  const auto this_disk = r.u32();
  const auto directory_disk = r.u32();
  r.u64();  // records on this disk
  const auto records = r.u64();
  const auto size = r.u64();
  const auto offset = r.u64();
  if (this_disk != 0u || directory_disk != 0u)
    return tl::unexpected(base::Error("multi-disk archive"));
  QM_TRY_ASSIGN(const Directory directory,
                directory_ending_at(*record_at, *size, *offset, *records));
  return std::optional<Directory>(directory);
}

base::Result<Directory> locate_directory(int fd, std::uint64_t file_size) {
  const std::uint64_t span = std::min(file_size, kEndSearchSpan);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(span));
  if (!read_exact_at(fd, file_size - span, tail)) return tl::unexpected(base::Error("short read"));
  const auto found = find_end_record(tail);
  if (!found) return tl::unexpected(base::Error("no end of central directory"));
  const std::uint64_t end_at = file_size - span + *found;
  LittleEndianCursor e{std::span<const std::uint8_t>(tail).subspan(*found + 4)};
  const auto disk = e.u16();
  const auto directory_disk = e.u16();
  e.u16();  // records on this disk
  const auto records = e.u16();
  const auto size = e.u32();
  const auto offset = e.u32();
  if (disk != 0u || directory_disk != 0u) return tl::unexpected(base::Error("multi-disk archive"));
  QM_TRY_ASSIGN(const auto zip64, read_zip64_directory(fd, end_at));
  if (zip64) return *zip64;
  return directory_ending_at(end_at, *size, *offset, *records);
}

// Sizes and offset from the zip64 extra field, for the fields whose 32-bit value is the marker.
bool apply_zip64_extra(std::span<const std::uint8_t> extra, std::uint32_t size32,
                       std::uint32_t compressed32, std::uint32_t offset32, Member& member) {
  LittleEndianCursor c(extra);
  while (c.remaining() >= 4) {
    const auto id = c.u16();
    const auto length = c.u16();
    const auto data = c.bytes(*length);
    if (!data) return false;
    if (id != kZip64ExtraId) continue;
    LittleEndianCursor field(*data);
    if (size32 == kZip64Marker) {
      const auto value = field.u64();
      if (!value) return false;
      member.size = *value;
    }
    if (compressed32 == kZip64Marker && !field.u64()) return false;
    if (offset32 == kZip64Marker) {
      const auto value = field.u64();
      if (!value) return false;
      member.local_offset = *value;
    }
  }
  return true;
}

// One central directory record: its fixed part read first for the lengths of the rest.
std::optional<Member> read_central_record(BufferedStream& stream, std::uint64_t& left,
                                          std::vector<std::uint8_t>& scratch) {
  std::array<std::uint8_t, kCentralFixedSize> fixed{};
  if (left < fixed.size() || stream.read(fixed) != fixed.size()) return std::nullopt;
  LittleEndianCursor c(fixed);
  if (c.u32() != kCentralSignature) return std::nullopt;
  c.u16();  // version made by
  c.u16();  // version needed
  const auto flags = *c.u16();
  c.u16();  // method
  Member member;
  member.time = *c.u16();
  member.date = *c.u16();
  c.u32();  // CRC-32
  const auto compressed32 = *c.u32();
  const auto size32 = *c.u32();
  const auto name_length = *c.u16();
  const auto extra_length = *c.u16();
  const auto comment_length = *c.u16();
  c.u16();  // disk
  c.u16();  // internal attributes
  c.u32();  // external attributes
  const auto offset32 = *c.u32();
  const std::size_t rest = std::size_t{name_length} + extra_length + comment_length;
  if (left - fixed.size() < rest) return std::nullopt;
  scratch.resize(rest);
  if (stream.read(scratch) != rest) return std::nullopt;
  left -= fixed.size() + rest;
  const std::span<const std::uint8_t> name = std::span(scratch).first(name_length);
  member.size = size32;
  member.local_offset = offset32;
  if (!apply_zip64_extra(std::span(scratch).subspan(name_length, extra_length), size32,
                         compressed32, offset32, member))
    return std::nullopt;
  member.raw_name.assign(name.begin(), name.end());
  member.name = (flags & kUtf8NameFlag) != 0 ? base::utf8_lossy(name) : cp437_to_utf8(name);
  return member;
}

bool local_header_is_there(int fd, const Directory& directory, const Member& member) {
  const std::uint64_t at = directory.archive_start + member.local_offset;
  if (at < member.local_offset) return false;
  std::array<std::uint8_t, kLocalFixedSize> header{};
  return read_exact_at(fd, at, header) && LittleEndianCursor(header).u32() == kLocalSignature;
}

bool is_directory_name(std::string_view raw) { return raw.ends_with('/') || raw.ends_with('\\'); }

}  // namespace

std::string cp437_to_utf8(std::span<const std::uint8_t> name) {
  std::string out;
  out.reserve(name.size());
  for (const std::uint8_t byte : name) {
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else {
      base::append_utf8(out, kCp437Upper[byte - 0x80]);
    }
  }
  return out;
}

std::optional<std::uint64_t> dos_date_time_to_unix(std::uint16_t date, std::uint16_t time) {
  const std::uint32_t year = 1980 + (date >> 9);
  const std::uint32_t month = (date >> 5) & 15;
  const std::uint32_t day = date & 31;
  const std::uint32_t hour = time >> 11;
  const std::uint32_t minute = (time >> 5) & 63;
  const std::uint32_t second_field = time & 31;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second_field > 30)
    return std::nullopt;
  // A seconds field of 30 would be 60 seconds; it counts as 29.
  const std::uint32_t second = 2 * std::min<std::uint32_t>(second_field, 29);
  return days_since_epoch(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {

// Records between two looks at the clock.
constexpr std::uint64_t kRecordsPerClockLook = 4096;

// The central directory walked record by record, keeping only what the listing can show: the
// members in directory order, a repeated name at its first place with its last record, until the
// first member past the listed cap; after it the records are only read, for the repeated names
// among those kept and for the damage that makes the archive unreadable. A member with a name the
// listing skips is not kept: its local header is checked when it is read.
class CentralDirectoryWalk {
 public:
  CentralDirectoryWalk(int fd, const Directory& directory, const ListingCollector& listing,
                       std::size_t cap)
      : fd_(fd), directory_(directory), listing_(listing), cap_(cap) {}

  enum class End { kAll, kDeadline };
  base::Result<End> run() {
    BufferedStream stream(file_chunks(fd_, directory_.offset + directory_.size));
    if (!stream.skip(directory_.offset)) return tl::unexpected(base::Error("directory lost"));
    std::uint64_t left = directory_.size;
    std::vector<std::uint8_t> scratch;
    for (std::uint64_t i = 0; i < directory_.records; ++i) {
      if (i % kRecordsPerClockLook == kRecordsPerClockLook - 1 && listing_.past_deadline())
        return End::kDeadline;
      auto member = read_central_record(stream, left, scratch);
      if (!member) return tl::unexpected(base::Error("damaged central directory record"));
      QM_TRY(take(std::move(*member)));
    }
    return End::kAll;
  }

  std::vector<Member>& kept() { return kept_; }
  bool more() const { return more_; }

 private:
  base::Result<void> take(Member member) {
    if (const auto at = by_name_.find(member.name); at != by_name_.end()) {
      kept_[at->second] = std::move(member);
      return {};
    }
    if (more_) return {};
    if (!normalize_archive_path(member.name)) {
      if (!local_header_is_there(fd_, directory_, member))
        return tl::unexpected(base::Error("local header lost"));
      return {};
    }
    if (kept_.size() == cap_) {
      more_ = true;
      if (!local_header_is_there(fd_, directory_, member))
        return tl::unexpected(base::Error("local header lost"));
      return {};
    }
    by_name_.emplace(member.name, kept_.size());
    kept_.push_back(std::move(member));
    return {};
  }

  const int fd_;
  const Directory& directory_;
  const ListingCollector& listing_;
  const std::size_t cap_;
  std::vector<Member> kept_;
  std::unordered_map<std::string, std::size_t> by_name_;
  bool more_ = false;
};

}  // namespace

WorkspaceResult<ArchiveListing> list_zip_entries(int fd, std::uint64_t size,
                                                 const PreviewBudget& budget) {
  auto directory = locate_directory(fd, size);
  if (!directory) return tl::unexpected(archive_unreadable_error());
  ListingCollector listing(budget);
  CentralDirectoryWalk walk(fd, *directory, listing, budget.listed_entries);
  const auto end = walk.run();
  if (!end) return tl::unexpected(archive_unreadable_error());
  // The members a walk found before the budget ran out are listed even when the walk itself ran
  // out: a long directory read on past the cap (for repeated names and damage) would otherwise
  // answer "the first 50 items" with none. At most the cap's worth of local headers is then read.
  const bool walk_ran_out = *end == CentralDirectoryWalk::End::kDeadline;
  for (const Member& member : walk.kept()) {
    if (!walk_ran_out && listing.past_deadline()) return std::move(listing).finish(true);
    if (!local_header_is_there(fd, *directory, member))
      return tl::unexpected(archive_unreadable_error());
    listing.offer(member.name, is_directory_name(member.raw_name), member.size,
                  dos_date_time_to_unix(member.date, member.time));
  }
  return std::move(listing).finish(walk.more() || walk_ran_out);
}

}  // namespace quillmox::workspace::preview
