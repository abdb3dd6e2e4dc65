/*
 * Walks a tar stream one 512-byte header at a time and turns it into a bounded listing. Between
 * calls the reader keeps just the count of data bytes still to pass over, so an entry's data is
 * skipped when the next one is asked for. Headers that only describe the following entry are
 * folded into it within one call. The listing loop hands each entry to a ListingCollector and
 * stops at the end, a broken entry, a full listing or the deadline.
 */
#include "workspace/preview/tar_listing.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "base/utf8.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr std::size_t kBlock = 512;
// A long name or a pax header larger than this is taken for a broken entry.
constexpr std::uint64_t kMetadataCap = 1 << 20;

using Block = std::array<std::uint8_t, kBlock>;

struct Field {
  std::size_t offset;
  std::size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeFlag = 156;
constexpr Field kMagic{257, 8};
constexpr Field kPrefix{345, 155};
constexpr std::size_t kGnuIsExtended = 482;
constexpr Field kGnuRealSize{483, 12};
constexpr std::size_t kSparseExtensionIsExtended = 504;

// A field filled to its last byte has no NUL: find gives npos and substr keeps all of it, as for a
// name of exactly 100 bytes. The view points into `block`.
std::string_view field_text(const Block& block, Field field) {
  std::string_view text(reinterpret_cast<const char*>(block.data()) + field.offset, field.length);
  return text.substr(0, text.find('\0'));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An octal number padded with spaces and NULs, or the base-256 form (high bit set) of large
// values; none when neither reads.
std::optional<std::uint64_t> number_field(const Block& block, Field field) {
  const std::uint8_t* bytes = block.data() + field.offset;
  if ((bytes[0] & 0x80) != 0) {
    if ((bytes[0] & 0x40) != 0) return std::nullopt;  // negative
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < field.length; ++i) {
      const std::uint8_t byte = i == 0 ? (bytes[0] & 0x3F) : bytes[i];
      // Twelve bytes hold more than 64 bits, so a shift that would push out set bits is refused;
      // leading zero bytes cost nothing.
      if (value >> 56 != 0) return std::nullopt;
      value = (value << 8) | byte;
    }
    return value;
  }
  std::string_view text = field_text(block, field);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Blank is none, not 0: a blank size makes the entry broken, a blank time only leaves it
  // undated.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    // Multiplying by 8 needs the top three bits clear.
    if (c < '0' || c > '7' || value >> 61 != 0) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The sum is taken with the checksum's own eight bytes counted as spaces, which add 8 * 32 = 256
// whatever they hold.
bool checksum_matches(const Block& block) {
  const auto stored = number_field(block, kChecksum);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    sum += in_field ? ' ' : block[i];
  }
  return sum == *stored;
}

bool is_zero_block(const Block& block) {
  for (const std::uint8_t byte : block) {
    if (byte != 0) return false;
  }
  return true;
}

// The sixth byte tells the two magics apart: NUL here, a space in GNU's. The prefix is joined only
// for this one, since GNU's sparse fields (482, 483) lie inside the prefix range.
bool is_ustar(const Block& block) {
  return std::memcmp(block.data() + kMagic.offset, "ustar\0", 6) == 0;
}
bool is_gnu(const Block& block) {
  return std::memcmp(block.data() + kMagic.offset, "ustar  \0", 8) == 0;
}

std::string header_path(const Block& block) {
  const std::string_view name = field_text(block, kName);
  if (is_ustar(block)) {
    const std::string_view prefix = field_text(block, kPrefix);
    if (!prefix.empty()) return std::string(prefix) + "/" + std::string(name);
  }
  return std::string(name);
}

// 513 becomes 1024, while 512 and 0 stay as they are through the outer modulo. The sum must not
// overflow, so next() first refuses sizes above UINT64_MAX - 512.
std::uint64_t padded(std::uint64_t size) { return size + (kBlock - size % kBlock) % kBlock; }

// The "path" record of a pax header ("<length> <key>=<value>\n" records); none when absent or
// damaged.
std::optional<std::string> pax_path(std::string_view records) {
  std::optional<std::string> path;
  while (!records.empty()) {
    const auto space = records.find(' ');
    if (space == std::string_view::npos) break;
    std::uint64_t length = 0;
    for (const char c : records.substr(0, space)) {
      // Testing before each digit stops a long run of digits from overflowing; a path already
      // found is kept.
      if (c < '0' || c > '9' || length > records.size()) return path;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The length counts its own digits, the space and the newline: "12 path=a/b\n" is 12 bytes.
    // One that ends before the key would make the subtraction below wrap.
    if (length <= space + 1 || length > records.size()) return path;
    std::string_view record = records.substr(space + 1, length - space - 1);
    if (record.ends_with('\n')) record.remove_suffix(1);
    const auto equals = record.find('=');
    if (equals != std::string_view::npos && record.substr(0, equals) == "path")
      path = std::string(record.substr(equals + 1));
    records.remove_prefix(length);
  }
  return path;
}

}  // namespace

// The two names are locals, so they reach only the entry this call returns.
TarItem TarReader::next() {
  std::optional<std::string> long_name;
  std::optional<std::string> extended_path;
  for (;;) {
    if (pending_skip_ > 0 && !stream_.skip(pending_skip_)) return TarBroken{};
    pending_skip_ = 0;
    Block block{};
    const auto got = stream_.read(block);
    if (!got) return TarBroken{};
    // A stream that stops on a block boundary ends properly even without a zero block; a partial
    // header is broken.
    if (*got == 0) return TarEnd{};
    if (*got < kBlock) return TarBroken{};
    // Must come before the checksum test, where the blank checksum field of a zero block would
    // read as broken.
    if (is_zero_block(block)) return TarEnd{};
    if (!checksum_matches(block)) return TarBroken{};
    const auto data_size = number_field(block, kSize);
    if (!data_size || *data_size > UINT64_MAX - kBlock) return TarBroken{};
    const char type = static_cast<char>(block[kTypeFlag]);

    if (type == 'L' || type == 'K' || type == 'x') {
      if (*data_size > kMetadataCap) return TarBroken{};
      std::string data(static_cast<std::size_t>(*data_size), '\0');
      const auto read =
          stream_.read(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
      if (!read || *read < data.size()) return TarBroken{};
      // The data was read just now, so only its padding is left: 100 bytes leave 412.
      pending_skip_ = padded(*data_size) - *data_size;
      if (type == 'L') long_name = data.substr(0, data.find('\0'));
      if (type == 'x') extended_path = pax_path(data);
      continue;
    }
    pending_skip_ = padded(*data_size);
    if (type == 'g') continue;

    TarEntry entry;
    entry.type = type;
    // The header's own name comes last, as its field holds at most 100 bytes.
    entry.name = long_name ? *long_name : extended_path ? *extended_path : header_path(block);
    entry.modified_unix_seconds = number_field(block, kMtime);
    if (type == 'S') {
      entry.size = is_gnu(block) ? number_field(block, kGnuRealSize).value_or(0) : 0;
      // Extension blocks of the sparse map follow the header, before the data.
      bool extended = is_gnu(block) && block[kGnuIsExtended] != 0;
      // These blocks are not counted in the size field, so they must be read here; otherwise the
      // pending skip would start inside the map and end short of the next header.
      while (extended) {
        Block extension{};
        const auto more = stream_.read(extension);
        if (!more || *more < kBlock) return TarBroken{};
        extended = extension[kSparseExtensionIsExtended] != 0;
      }
    } else {
      entry.size = *data_size;
    }
    return entry;
  }
}

WorkspaceResult<ArchiveListing> list_tar_entries(BufferedStream& stream,
                                                 const PreviewBudget& budget) {
  TarReader reader(stream);
  ListingCollector listing(budget);
  for (;;) {
    TarItem item = reader.next();
    // Tested before the deadline, so an archive read to its end is complete even when late.
    if (std::holds_alternative<TarEnd>(item)) return std::move(listing).finish(false);
    if (listing.past_deadline()) return std::move(listing).finish(true);
    if (std::holds_alternative<TarBroken>(item)) {
      if (listing.empty()) return tl::unexpected(archive_unreadable_error());
      return std::move(listing).finish(true);
    }
    const TarEntry& entry = std::get<TarEntry>(item);
    if (!base::is_valid_utf8(entry.name)) return tl::unexpected(archive_unreadable_error());
    const auto offered =
        listing.offer(entry.name, entry.type == '5', entry.size, entry.modified_unix_seconds);
    if (offered == ListingCollector::Offer::kFull) return std::move(listing).finish(true);
  }
}

}  // namespace quillmox::workspace::preview
