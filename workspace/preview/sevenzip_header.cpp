/*
 * Walks a 7z header from front to back without unpacking anything, and gives up at the first
 * count, size or section order that does not hold. The section readers share one cursor, so each
 * must consume its own bytes exactly or the next reads from the wrong place. They also share the
 * folder list, which unpack_info fills and substreams_info needs for its counts. Both entry
 * functions check the header's length, then run the walk; one returns its verdict, the other the
 * coder description gathered on the way.
 */
#include "workspace/preview/sevenzip_header.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <vector>

#include "workspace/preview/file_reads.hpp"

namespace quillmox::workspace::preview {
namespace {

enum Property : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEncodedHeader = 0x17,
};

// libarchive takes at most four coders a folder; 7-Zip writes at most four.
constexpr std::uint64_t kCoderLimit = 4;
constexpr std::array<std::uint8_t, 3> kLzmaId = {0x03, 0x01, 0x01};
constexpr std::uint8_t kLzma2Id = 0x21;

// Good for one walk: the totals and the coder count only grow, so a second walk on the same object
// would start from the first one's numbers.
class HeaderWalk {
 public:
  HeaderWalk(std::span<const std::uint8_t> header, const SevenZipHeaderBounds& bounds)
      : cursor_(header), bounds_(bounds) {}

  // An empty header yields no byte, which equals neither kind, so it is refused like an unknown
  // one.
  bool walk() {
    const auto kind = byte();
    if (kind == kHeader) return header();
    if (kind == kEncodedHeader) return encoded_header();
    return false;
  }

  // After a walk that passed: the encoded header's single coder, if that is what it was.
  std::optional<SevenZipEncodedHeader> single_coder() const {
    // The coder description is overwritten by each coder read, so it stands for the whole header
    // only when exactly one was seen. The encoded mark is set last, after the size and dictionary
    // checks.
    if (!encoded_ || coders_seen_ != 1 || !simple_coders_ || pack_sizes_.size() != 1)
      return std::nullopt;
    SevenZipEncodedHeader found = only_coder_;
    found.pack_offset = pack_position_;
    found.pack_size = pack_sizes_[0];
    found.unpack_size = unpacked_total_;
    return found;
  }

 private:
  std::optional<std::uint8_t> byte() {
    const auto got = cursor_.bytes(1);
    if (!got) return std::nullopt;
    return (*got)[0];
  }

  // 7-Zip's variable-length number: the leading one bits of the first byte count the bytes
  // after it.
  std::optional<std::uint64_t> number() {
    // The following bytes are the low ones, least significant first, and the bits left in the
    // first byte go on top. For 0x81 0x02 the first mask bit is set, so 0x02 becomes the low byte;
    // the next is clear, so the remaining 1 is shifted by 8, giving 258. A first byte of 0xFF
    // takes eight bytes and adds nothing of its own.
    const auto first = byte();
    if (!first) return std::nullopt;
    std::uint64_t value = 0;
    std::uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i, mask >>= 1) {
      if ((*first & mask) == 0) {
        const std::uint64_t high = *first & (mask - 1u);
        return value | high << (8 * i);
      }
      const auto next = byte();
      if (!next) return std::nullopt;
      value |= std::uint64_t{*next} << (8 * i);
    }
    return value;
  }

  // A count of items each described by at least `each` bytes of what is left: a count that
  // could not be there is refused before anything is sized by it.
  std::optional<std::uint64_t> count(std::uint64_t each) {
    // Dividing what is left avoids the overflow that multiplying the count could cause. With 10
    // bytes left and 2 for each item, 5 passes and 6 is refused.
    const auto value = number();
    if (!value || *value > cursor_.remaining() / each) return std::nullopt;
    return value;
  }

  bool skip(std::uint64_t length) {
    // The length is compared before it is narrowed to size_t, so a huge value cannot shrink into
    // one that fits.
    return length <= cursor_.remaining() && cursor_.bytes(static_cast<std::size_t>(length));
  }

  // A bit vector of `items` with the "all defined" byte first; the number of defined items.
  std::optional<std::uint64_t> defined_items(std::uint64_t items) {
    const auto all = byte();
    if (!all) return std::nullopt;
    if (*all != 0) return items;
    const auto bits = cursor_.bytes(static_cast<std::size_t>((items + 7) / 8));
    if (!bits) return std::nullopt;
    std::uint64_t defined = 0;
    // Bits run from the highest of each byte down: item 0 is bit 7 of the first byte, item 9 is
    // bit 6 of the second.
    for (std::uint64_t i = 0; i < items; ++i) defined += ((*bits)[i / 8] >> (7 - i % 8)) & 1;
    return defined;
  }

  bool digests(std::uint64_t items) {
    // One byte can mark at most eight items, so this bounds the bit vector before it is measured.
    // Each defined item then has a four-byte digest, checked by division before the
    // multiplication.
    if (items > cursor_.remaining() * 8) return false;
    const auto defined = defined_items(items);
    return defined && *defined <= cursor_.remaining() / 4 && skip(*defined * 4);
  }

  struct OptionalSection {
    Property id;
    bool (HeaderWalk::*read)();
  };

  // Sections that may each be left out but come in this order, then the end mark.
  bool sections_then_end(std::initializer_list<OptionalSection> sections) {
    // A section that is absent leaves the byte just read to be matched against the next id. A
    // repeated or misplaced section matches nothing further on and fails the final comparison, as
    // does running out of bytes.
    auto kind = byte();
    for (const OptionalSection& section : sections) {
      if (kind != section.id) continue;
      if (!(this->*section.read)()) return false;
      kind = byte();
    }
    return kind == kEnd;
  }

  bool header() {
    return sections_then_end({{kArchiveProperties, &HeaderWalk::archive_properties},
                              {kAdditionalStreamsInfo, &HeaderWalk::streams_info},
                              {kMainStreamsInfo, &HeaderWalk::streams_info},
                              {kFilesInfo, &HeaderWalk::files_info}});
  }

  // Each property is an id, a length and that many bytes, so ids that are not understood can still
  // be passed over. The run ends well only at the end mark.
  bool archive_properties() {
    for (;;) {
      const auto kind = byte();
      if (!kind) return false;
      if (*kind == kEnd) return true;
      const auto length = number();
      if (!length || !skip(*length)) return false;
    }
  }

  // The encoded header's own streams: what they unpack to is the header libarchive reads next.
  bool encoded_header() {
    if (!streams_info()) return false;
    // With exactly one folder, the total is that folder's unpacked size and the dictionary sum
    // covers its coders alone.
    if (folders_.size() != 1 || unpacked_total_ > bounds_.header_bytes) return false;
    encoded_ = dictionaries_ <= bounds_.header_dictionary;
    return encoded_;
  }

  bool streams_info() {
    // A plain header can hold two streams sections; without this, the second could count
    // substreams against the first one's folders.
    folders_.clear();
    return sections_then_end({{kPackInfo, &HeaderWalk::pack_info},
                              {kUnpackInfo, &HeaderWalk::unpack_info},
                              {kSubStreamsInfo, &HeaderWalk::substreams_info}});
  }

  bool pack_info() {
    const auto position = number();  // where the packed streams start
    if (!position) return false;
    pack_position_ = *position;
    const auto streams = count(1);
    if (!streams) return false;
    pack_sizes_.clear();
    for (;;) {
      const auto kind = byte();
      if (!kind) return false;
      if (*kind == kEnd) return true;
      if (*kind == kSize) {
        for (std::uint64_t i = 0; i < *streams; ++i) {
          const auto size = number();
          if (!size) return false;
          // Two sizes are enough to tell one packed stream from several, so the rest are read but
          // not kept.
          if (pack_sizes_.size() < 2) pack_sizes_.push_back(*size);
        }
      } else if (*kind != kCrc || !digests(*streams)) {
        return false;
      }
    }
  }

  struct Folder {
    std::uint64_t outputs = 0;
    bool has_crc = false;
    std::uint64_t substreams = 1;
  };

  bool unpack_info() {
    if (byte() != kFolder) return false;
    // A folder takes at least two bytes, its coder count and one coder's flags, so this bounds the
    // list allocated below.
    const auto folders = count(2);
    if (!folders || byte() != 0) return false;  // folders stored elsewhere: not read
    folders_.assign(static_cast<std::size_t>(*folders), Folder{});
    for (Folder& folder : folders_) {
      if (!coders(folder)) return false;
    }
    if (byte() != kCodersUnpackSize) return false;
    for (const Folder& folder : folders_) {
      for (std::uint64_t i = 0; i < folder.outputs; ++i) {
        const auto size = number();
        if (!size) return false;
        // The last output of a folder is what it unpacks to.
        if (i + 1 == folder.outputs) unpacked_total_ += *size;
      }
    }
    for (;;) {
      const auto kind = byte();
      if (!kind) return false;
      if (*kind == kEnd) return true;
      if (*kind != kCrc || !folder_digests()) return false;
    }
  }

  bool folder_digests() {
    const auto all = byte();
    if (!all) return false;
    std::optional<std::span<const std::uint8_t>> bits;
    if (*all == 0) bits = cursor_.bytes((folders_.size() + 7) / 8);
    if (*all == 0 && !bits) return false;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      // Remembered for substreams_info, which expects no second digest for a folder of one
      // substream that has one here.
      folders_[i].has_crc = *all != 0 || (((*bits)[i / 8] >> (7 - i % 8)) & 1) != 0;
      if (folders_[i].has_crc && !skip(4)) return false;
    }
    return true;
  }

  bool coders(Folder& folder) {
    const auto coders = number();
    if (!coders || *coders == 0 || *coders > kCoderLimit) return false;
    std::uint64_t inputs = 0;
    for (std::uint64_t i = 0; i < *coders; ++i) {
      // The low four bits give the length of the method id, 0x10 says that stream counts follow,
      // and 0x20 that properties follow. Without 0x10 a coder has one input and one output.
      const auto flags = byte();
      if (!flags || (*flags & 0xC0) != 0) return false;  // alternative methods: never written
      const auto id = cursor_.bytes(*flags & 0x0F);
      if (!id) return false;
      std::uint64_t in = 1;
      std::uint64_t out = 1;
      if ((*flags & 0x10) != 0) {
        const auto streams_in = number();
        const auto streams_out = number();
        if (!streams_in || !streams_out || *streams_in > kCoderLimit || *streams_out > kCoderLimit)
          return false;
        in = *streams_in;
        out = *streams_out;
      }
      inputs += in;
      folder.outputs += out;
      if ((*flags & 0x20) != 0) {
        const auto length = number();
        if (!length || *length > cursor_.remaining()) return false;
        const auto properties = cursor_.bytes(static_cast<std::size_t>(*length));
        if (!properties) return false;
        dictionaries_ += dictionary_of(*id, *properties);
        only_coder_.properties.assign(properties->begin(), properties->end());
      }
      only_coder_.method.assign(id->begin(), id->end());
      ++coders_seen_;
      simple_coders_ = simple_coders_ && in == 1 && out == 1;
    }
    // Keeps the subtractions below from wrapping. Each output but one is bound to an input, and
    // the inputs left over are fed by packed streams. With 7 inputs and 4 outputs there are 3 bind
    // pairs and 4 packed streams, whose indexes are then listed; a single packed stream has no
    // index.
    if (folder.outputs == 0 || inputs < folder.outputs - 1) return false;
    for (std::uint64_t i = 0; i + 1 < folder.outputs; ++i) {
      if (!number() || !number()) return false;  // a bind pair
    }
    const std::uint64_t packed = inputs - (folder.outputs - 1);
    if (packed > 1) {
      for (std::uint64_t i = 0; i < packed; ++i) {
        if (!number()) return false;
      }
    }
    return true;
  }

  // What an LZMA or LZMA2 decoder allocates for its dictionary; 0 for other coders.
  static std::uint64_t dictionary_of(std::span<const std::uint8_t> id,
                                     std::span<const std::uint8_t> properties) {
    // The dictionary size is the four little-endian bytes after the first property byte, so the
    // length test must come before the read.
    if (id.size() == kLzmaId.size() && std::equal(id.begin(), id.end(), kLzmaId.begin()) &&
        properties.size() >= 5)
      return *LittleEndianCursor(properties.subspan(1, 4)).u32();
    if (id.size() == 1 && id[0] == kLzma2Id && properties.size() >= 1) {
      const unsigned bits = properties[0] & 0x3F;
      // Far over any sensible bound, yet small enough that four coders of one folder can be summed
      // without wrapping.
      if (bits > 40) return UINT64_MAX / 4;
      if (bits == 40) return 0xFFFFFFFF;
      // Sizes alternate between 2 and 3 times a power of two: 24 gives 2 << 23, which is 16 MiB,
      // and 25 gives 3 << 23, which is 24 MiB.
      return std::uint64_t{2 | (bits & 1)} << (bits / 2 + 11);
    }
    return 0;
  }

  bool substreams_info() {
    auto kind = byte();
    if (kind == kNumUnpackStream) {
      std::uint64_t streams = 0;
      for (Folder& folder : folders_) {
        const auto substreams = number();
        // Every substream but a folder's last has its size stored, at least a byte each.
        if (!substreams || *substreams > cursor_.remaining() + 1) return false;
        folder.substreams = *substreams;
        streams += *substreams;
        // The same limit over all folders together: each may have one substream without a stored
        // size, and every other needs at least a byte.
        if (streams > cursor_.remaining() + folders_.size()) return false;
      }
      kind = byte();
    }
    if (kind == kSize) {
      for (const Folder& folder : folders_) {
        for (std::uint64_t i = 1; i < folder.substreams; ++i) {
          if (!number()) return false;
        }
      }
      kind = byte();
    }
    // A folder's own digest already covers its only substream. Two folders with digests, of 1 and
    // 3 substreams, therefore leave 3 to be listed here.
    std::uint64_t unknown_crcs = 0;
    for (const Folder& folder : folders_) {
      if (folder.substreams != 1 || !folder.has_crc) unknown_crcs += folder.substreams;
    }
    while (kind == kCrc) {
      if (!digests(unknown_crcs)) return false;
      kind = byte();
    }
    return kind == kEnd;
  }

  // The file count, then a run of properties up to the end mark, passed over as the archive's are.
  bool files_info() { return count(1) && archive_properties(); }

  LittleEndianCursor cursor_;
  // Held by reference, so the bounds must outlive the walk.
  const SevenZipHeaderBounds& bounds_;
  std::vector<Folder> folders_;
  std::uint64_t unpacked_total_ = 0;
  std::uint64_t dictionaries_ = 0;
  // What the encoded header's folder is, for decoding it.
  bool encoded_ = false;
  std::uint64_t pack_position_ = 0;
  std::vector<std::uint64_t> pack_sizes_;
  std::uint64_t coders_seen_ = 0;
  bool simple_coders_ = true;  // each of one input and one output stream
  SevenZipEncodedHeader only_coder_;
};

}  // namespace

bool sevenzip_header_within_bounds(std::span<const std::uint8_t> header,
                                   const SevenZipHeaderBounds& bounds) {
  if (header.size() > bounds.header_bytes) return false;
  return HeaderWalk(header, bounds).walk();
}

std::optional<SevenZipEncodedHeader> sevenzip_encoded_header(std::span<const std::uint8_t> header,
                                                             const SevenZipHeaderBounds& bounds) {
  if (header.size() > bounds.header_bytes) return std::nullopt;
  HeaderWalk walk(header, bounds);
  if (!walk.walk()) return std::nullopt;
  return walk.single_coder();
}

}  // namespace quillmox::workspace::preview
