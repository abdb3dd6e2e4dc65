/*
 * Separates the variant of a kind-tagged value from the rest of it, and classifies the keys of
 * adjacently tagged maps. The wire splitter reads one head and hands it to the map or array
 * helper; the buffered splitter does the same work on a value already held in memory. Both give a
 * KindSplit, whose content can be decoded once the variant index is known. A wire helper calls
 * enter() first and leave() on success, so an error return leaves the reader partway through the
 * value.
 */
#include "protocol/msgpack/tagged.hpp"

#include <algorithm>
#include <utility>

namespace quillmox::protocol::msgpack {
namespace {

std::string_view as_text(std::span<const std::uint8_t> data) {
  // The view shares the bytes of data without copying them, so it must not outlive them.
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

bool is_kind_key(const BufferedValue& key) {
  return (key.kind == BufferedValue::Kind::kString || key.kind == BufferedValue::Kind::kBytes) &&
         key.data == kKindTagKey;
}

// A str or bin key whose bytes are already read, held as the buffering reader would hold it.
BufferedValue buffered_name_key(const Head& head, std::string_view bytes) {
  BufferedValue key;
  // A bin key skips the UTF-8 check and is held as kBytes; for a str key the check decides the
  // kind.
  const bool text = head.family == Family::kString && !base::check_utf8(bytes);
  key.kind = text ? BufferedValue::Kind::kString : BufferedValue::Kind::kBytes;
  key.data.assign(bytes);
  return key;
}

// Entries worth reserving for: within the cap and within what the rest of the input can hold.
std::size_t kept_reserve(std::uint64_t announced, std::size_t cap, std::size_t bytes_left,
                         std::size_t min_bytes_each) {
  // A short input can announce a huge count. With 1000000 announced, a cap of 16384 and 100 bytes
  // left at 2 bytes each, this gives 50.
  return static_cast<std::size_t>(
      std::min<std::uint64_t>({announced, cap, bytes_left / min_bytes_each}));
}

Result<KindSplit> split_map(Reader& r, const Head& head, const EnumTable& tags) {
  QM_TRY(r.enter());
  KindSplit out;
  out.content.kind = BufferedValue::Kind::kMap;
  // Keys and values alternate in items, hence twice the entries; an entry takes at least two
  // bytes, one for its key and one for its value.
  out.content.items.reserve(2 *
                            kept_reserve(head.length, kKeptEntriesReserveCap, r.remaining(), 2));
  bool tagged = false;
  for (std::uint32_t e = 0; e < head.length; ++e) {
    QM_TRY_ASSIGN(Head key_head, r.read_head());
    BufferedValue key;
    if (key_head.family == Family::kString || key_head.family == Family::kBinary) {
      QM_TRY_ASSIGN(auto bytes, r.read_data(key_head.length));
      if (as_text(bytes) == kKindTagKey) {
        // A second tag key fails here, before its value is read.
        if (tagged) return base::fail(duplicate_field(kKindTagKey));
        QM_TRY_ASSIGN(out.index, identify_variant(r, tags));
        tagged = true;
        continue;
      }
      key = buffered_name_key(key_head, as_text(bytes));
    } else {
      // The key's head is already consumed, so buffering resumes from it. Integer keys land here
      // and are kept as ordinary entries; 0 does not stand for the tag in this layout.
      QM_TRY_ASSIGN(key, buffer_value_from_head(r, key_head));
    }
    QM_TRY_ASSIGN(BufferedValue value, buffer_msgpack_value(r));
    out.content.items.push_back(std::move(key));
    out.content.items.push_back(std::move(value));
  }
  // Known only after the last entry, since the tag may come anywhere; a malformed entry is
  // therefore reported first.
  if (!tagged) return base::fail(missing_field(kKindTagKey));
  r.leave();
  return out;
}

Result<KindSplit> split_array(Reader& r, const Head& head, const EnumTable& tags) {
  QM_TRY(r.enter());
  // Must precede the subtraction below, where a length of 0 would wrap to 4294967295.
  if (head.length == 0) return base::fail(missing_field(kKindTagKey));
  KindSplit out;
  QM_TRY_ASSIGN(out.index, identify_variant(r, tags));
  // The tag took one element, so an array of 3 leaves 2 to buffer.
  QM_TRY_ASSIGN(out.content, buffer_msgpack_seq_elements(r, head.length - 1));
  r.leave();
  return out;
}

}  // namespace

std::uint8_t match_tag_or_content_key(std::string_view key_bytes, std::string_view tag_name,
                                      std::string_view content_name) {
  // The results are cast to TaggedKey by the stream reader, so they must stay equal to kTag,
  // kContent and kOther.
  if (key_bytes == tag_name) return 0;
  if (key_bytes == content_name) return 1;
  return 2;
}

std::string tag_or_content_key_text(std::string_view tag_name, std::string_view content_name) {
  return "\"" + std::string(tag_name) + "\", \"" + std::string(content_name) +
         "\", or other ignored fields";
}

Result<TaggedKey> identify_tag_or_content_key_from_stream(Reader& r, std::uint32_t& entries_left,
                                                          std::string_view tag_name,
                                                          std::string_view content_name) {
  if (entries_left == 0) return TaggedKey::kEnd;
  // Counted when the key is read, so the caller must consume the entry's value before the next
  // call, or that value would be taken for a key.
  --entries_left;
  QM_TRY_ASSIGN(Head head, r.read_head());
  switch (head.family) {
    case Family::kString:
    case Family::kBinary: {
      QM_TRY_ASSIGN(auto bytes, r.read_data(head.length));
      return static_cast<TaggedKey>(
          match_tag_or_content_key(as_text(bytes), tag_name, content_name));
    }
    case Family::kUnsigned:
      return head.unsigned_value == 0   ? TaggedKey::kTag
             : head.unsigned_value == 1 ? TaggedKey::kContent
                                        : TaggedKey::kOther;
    default: return base::fail(refuse(r, head, tag_or_content_key_text(tag_name, content_name)));
  }
}

Result<KindSplit> split_kind_tagged_msgpack_map(Reader& r, const EnumTable& tags) {
  QM_TRY_ASSIGN(Head head, r.read_head());
  if (head.family == Family::kMap) return split_map(r, head, tags);
  if (head.family == Family::kArray) return split_array(r, head, tags);
  return base::fail(refuse(r, head, tags.enum_text));
}

Result<KindSplit> split_kind_tagged_buffered_map(const BufferedValue& v, const EnumTable& tags) {
  KindSplit out;
  if (v.kind == BufferedValue::Kind::kMap) {
    out.content.kind = BufferedValue::Kind::kMap;
    // Caps only the reservation; a larger map still keeps all its other entries.
    out.content.items.reserve(2 * std::min(v.map_size(), kKeptEntriesReserveCap));
    bool tagged = false;
    for (std::size_t e = 0; e < v.map_size(); ++e) {
      if (is_kind_key(v.map_key(e))) {
        if (tagged) return base::fail(duplicate_field(kKindTagKey));
        QM_TRY_ASSIGN(out.index, identify_variant_buffered(v.map_value(e), tags));
        tagged = true;
        continue;
      }
      // v is const and keeps its entries, while out receives its own.
      out.content.items.push_back(v.map_key(e));
      out.content.items.push_back(v.map_value(e));
    }
    if (!tagged) return base::fail(missing_field(kKindTagKey));
    return out;
  }
  if (v.kind == BufferedValue::Kind::kArray) {
    // Guards front() and subspan(1), neither of which is valid on an empty list.
    if (v.items.empty()) return base::fail(missing_field(kKindTagKey));
    QM_TRY_ASSIGN(out.index, identify_variant_buffered(v.items.front(), tags));
    out.content = collect_buffered_seq(std::span<const BufferedValue>(v.items).subspan(1));
    return out;
  }
  return base::fail(invalid_type(unexpected_buffered(v), tags.enum_text));
}

Result<BufferedValue> buffer_msgpack_seq_elements(Reader& r, std::uint32_t count) {
  BufferedValue out;
  out.kind = BufferedValue::Kind::kArray;
  // An element takes at least one byte, so the bytes left bound the reservation.
  out.items.reserve(kept_reserve(count, kKeptElementsReserveCap, r.remaining(), 1));
  for (std::uint32_t i = 0; i < count; ++i) {
    QM_TRY_ASSIGN(BufferedValue element, buffer_msgpack_value(r));
    out.items.push_back(std::move(element));
  }
  return out;
}

BufferedValue collect_buffered_seq(std::span<const BufferedValue> rest) {
  BufferedValue out;
  out.kind = BufferedValue::Kind::kArray;
  out.items.reserve(std::min(rest.size(), kKeptElementsReserveCap));
  out.items.insert(out.items.end(), rest.begin(), rest.end());
  return out;
}

Status check_kind_tagged_unit_content(const BufferedValue& content) {
  // The tag is already split off, so the reported length excludes it: an array of the tag and one
  // more element reports 1.
  if (content.kind == BufferedValue::Kind::kArray && !content.items.empty()) {
    return base::fail(invalid_length(content.items.size(), elements_in_sequence_text(0)));
  }
  return {};
}

}  // namespace quillmox::protocol::msgpack
