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
