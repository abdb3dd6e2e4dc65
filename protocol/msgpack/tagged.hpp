#pragma once
// Tagged unions that name their variant under a key of their own map. Two layouts share these
// readers: adjacently tagged values ({tag: name, content: value}, the tag and content in either
// order) and kind-tagged records ({"kind": name, field: value, ...}, the tag anywhere among the
// variant's fields).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/msgpack/enum_table.hpp"
#include "protocol/msgpack/reader.hpp"

namespace quillmox::protocol::msgpack {

// ---- Adjacently tagged: the tag and content keys ----

enum class TaggedKey : std::uint8_t { kTag = 0, kContent = 1, kOther = 2, kEnd = 3 };

// Byte comparison of a str or bin key: 0 the tag name, 1 the content name, 2 anything else.
std::uint8_t match_tag_or_content_key(std::string_view key_bytes, std::string_view tag_name,
                                      std::string_view content_name);

// `"kind", "value", or other ignored fields`: wanted where a key of another type met the reader.
std::string tag_or_content_key_text(std::string_view tag_name, std::string_view content_name);

// Classifies the next key of a map with `entries_left` entries still to read (end of map when
// none is left; nothing is read then). A str (valid UTF-8 or not) or bin is matched by its bytes,
// an unsigned integer 0 is the tag and 1 the content; any other key type is refused. The caller
// reads the entry's value.
Result<TaggedKey> identify_tag_or_content_key_from_stream(Reader& r, std::uint32_t& entries_left,
                                                          std::string_view tag_name,
                                                          std::string_view content_name);

// An adjacently tagged union read as a whole: the map form (tag and content in either order,
// other keys skipped, the content buffered when it comes first), the positional form
// [identifier, content] and a bin read as the sequence of its bytes. `Ops` names the union:
//   tag_name, content_name, union_text: the two keys and "adjacently tagged enum X";
//   Value: what a decoded union is;
//   read_tag_value(Reader&) -> Result<size_t>: the tag key's value (a name or index, or a
//     one-entry map from it to nil);
//   identify(Reader&) -> Result<size_t>: a bare identifier (the positional form's first element);
//   identify_index(uint64_t) -> Result<size_t>;
//   is_unit(size_t) -> bool: the variant may leave the content out;
//   unit(size_t) -> Value: such a variant without content;
//   decode(size_t, Reader&) -> Result<Value>: the content straight from the input;
//   decode_buffered(size_t, const BufferedValue&) -> Result<Value>;
//   refuse_byte(size_t, uint8_t) -> DecodeError: a byte offered as the content.
template <class Ops>
class AdjacentlyTaggedReader {
 public:
  using Value = typename Ops::Value;

  AdjacentlyTaggedReader(Reader& r, const Ops& ops) : r_(r), ops_(ops) {}

  Result<Value> read() {
    QM_TRY_ASSIGN(Head head, r_.read_head());
    switch (head.family) {
      case Family::kMap: return read_map(head);
      case Family::kArray: return read_array(head);
      case Family::kBinary: {
        QM_TRY_ASSIGN(auto bytes, r_.read_data(head.length));
        QM_TRY(read_byte_seq(bytes));
        return base::fail(base::Error("internal: a byte sequence decoded as a tagged union"));
      }
      default: return base::fail(refuse(r_, head, Ops::union_text));
    }
  }

  // The bin form: [index, content] over the bytes; it never decodes.
  Status read_byte_seq(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return base::fail(invalid_length(0, Ops::union_text));
    QM_TRY_ASSIGN(std::size_t index, ops_.identify_index(bytes[0]));
    if (bytes.size() == 1) return base::fail(invalid_length(1, Ops::union_text));
    return base::fail(ops_.refuse_byte(index, bytes[1]));
  }

 private:
  // The next tag or content key, dropping every other entry on the way; kEnd at the map's end.
  Result<TaggedKey> next_relevant() {
    for (;;) {
      QM_TRY_ASSIGN(TaggedKey key, identify_tag_or_content_key_from_stream(
                                       r_, entries_left_, Ops::tag_name, Ops::content_name));
      if (key != TaggedKey::kOther) return key;
      QM_TRY(skip_msgpack_value(r_));
    }
  }

  Status expect_map_end() {
    QM_TRY_ASSIGN(TaggedKey key, next_relevant());
    if (key == TaggedKey::kTag) return base::fail(duplicate_field(Ops::tag_name));
    if (key == TaggedKey::kContent) return base::fail(duplicate_field(Ops::content_name));
    return {};
  }

  Result<Value> read_tag_first() {
    QM_TRY_ASSIGN(std::size_t index, ops_.read_tag_value(r_));
    QM_TRY_ASSIGN(TaggedKey key, next_relevant());
    if (key == TaggedKey::kEnd) {
      if (ops_.is_unit(index)) return ops_.unit(index);
      return base::fail(missing_field(Ops::content_name));
    }
    if (key == TaggedKey::kTag) return base::fail(duplicate_field(Ops::tag_name));
    QM_TRY_ASSIGN(Value out, ops_.decode(index, r_));
    QM_TRY(expect_map_end());
    return out;
  }

  Result<Value> read_content_first() {
    QM_TRY_ASSIGN(BufferedValue held, buffer_msgpack_value(r_));
    QM_TRY_ASSIGN(TaggedKey key, next_relevant());
    if (key == TaggedKey::kEnd) return base::fail(missing_field(Ops::tag_name));
    if (key == TaggedKey::kContent) return base::fail(duplicate_field(Ops::content_name));
    QM_TRY_ASSIGN(std::size_t index, ops_.read_tag_value(r_));
    QM_TRY_ASSIGN(Value out, ops_.decode_buffered(index, held));
    QM_TRY(expect_map_end());
    return out;
  }

  Result<Value> read_map(const Head& head) {
    QM_TRY(r_.enter());
    entries_left_ = head.length;
    QM_TRY_ASSIGN(TaggedKey first, next_relevant());
    if (first == TaggedKey::kEnd) return base::fail(missing_field(Ops::tag_name));
    QM_TRY_ASSIGN(Value out, first == TaggedKey::kTag ? read_tag_first() : read_content_first());
    r_.leave();
    return out;
  }

  Result<Value> read_array(const Head& head) {
    QM_TRY(r_.enter());
    if (head.length == 0) return base::fail(invalid_length(0, Ops::union_text));
    QM_TRY_ASSIGN(std::size_t index, ops_.identify(r_));
    if (head.length == 1) return base::fail(invalid_length(1, Ops::union_text));
    QM_TRY_ASSIGN(Value out, ops_.decode(index, r_));
    if (head.length > 2) return base::fail(length_mismatch(2));
    r_.leave();
    return out;
  }

  Reader& r_;
  const Ops& ops_;
  std::uint32_t entries_left_ = 0;
};

template <class Ops>
Result<typename Ops::Value> decode_adjacently_tagged(Reader& r, const Ops& ops) {
  return AdjacentlyTaggedReader<Ops>(r, ops).read();
}

template <class Ops>
Status decode_adjacently_tagged_byte_seq(std::span<const std::uint8_t> bytes, const Ops& ops) {
  Reader unused(std::span<const std::uint8_t>{});
  return AdjacentlyTaggedReader<Ops>(unused, ops).read_byte_seq(bytes);
}

// ---- Kind-tagged records ----

// The key that holds the variant of a kind-tagged record.
inline constexpr std::string_view kKindTagKey = "kind";

// No more than this many entries or elements are reserved for on the strength of an announced
// count; past it the kept lists grow as values actually arrive.
inline constexpr std::size_t kKeptEntriesReserveCap = 16384;
inline constexpr std::size_t kKeptElementsReserveCap = 32768;

// A kind-tagged value taken apart: the variant index and the rest of the value, either a map of
// every entry other than the tag (wire order) or an array of every element after the tag.
struct KindSplit {
  std::size_t index = 0;
  BufferedValue content;
};

// `tags` names the variants in index order; its enum_text is the whole value's expected-type text
// ("internally tagged enum FilePreview"). The tag value is identified in place, never buffered.
Result<KindSplit> split_kind_tagged_msgpack_map(Reader& r, const EnumTable& tags);
Result<KindSplit> split_kind_tagged_buffered_map(const BufferedValue& v, const EnumTable& tags);

// The next `count` elements of an array being read, held as one buffered array.
Result<BufferedValue> buffer_msgpack_seq_elements(Reader& r, std::uint32_t count);
// The given elements of a buffered array, as a buffered array of their own.
BufferedValue collect_buffered_seq(std::span<const BufferedValue> rest);

// The content of a unit variant of a kind-tagged type: map content is dropped whatever it holds,
// array content must be empty ("invalid length {k}, expected 0 elements in sequence").
Status check_kind_tagged_unit_content(const BufferedValue& content);

}  // namespace quillmox::protocol::msgpack
