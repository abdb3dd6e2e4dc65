#pragma once
// Externally tagged enumerations: a variant is a bare identifier (a name, or an index), or a map
// of exactly one entry from the identifier to the variant's content. One table per enumeration
// holds its wire names in index order; these readers do the identification and the framing, the
// caller reads the content of a variant with data.
#include <cstddef>
#include <span>
#include <string_view>

#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/msgpack/reader.hpp"

namespace quillmox::protocol::msgpack {

struct EnumTable {
  std::string_view type_name;               // "TerminalColor"
  std::span<const std::string_view> names;  // wire names in index order
  std::string_view enum_text;  // "enum TerminalColor": wanted where a plain integer met it

  std::size_t count() const noexcept { return names.size(); }
  // The index of an exact (byte for byte, case-sensitive) name, or count() when none matches.
  std::size_t find(std::string_view name) const noexcept;
};

// Variant identification from the stream: a str or bin name, or an unsigned index. Unknown
// names fail with the unknown-variant error (a str that is not UTF-8 with the UTF-8 error); an
// index past the end with "invalid value" against "variant index 0 <= i < N"; other kinds with
// "invalid type" against "variant identifier".
Result<std::size_t> identify_variant_from_head(Reader& r, const Head& head, const EnumTable& table);
Result<std::size_t> identify_variant(Reader& r, const EnumTable& table);

// The tag of an externally tagged value. `has_content`: it came as a one-entry map and the reader
// stands at the content; otherwise it was bare. A map of another size fails with the length error.
struct VariantTag {
  std::size_t index = 0;
  bool has_content = false;
};
Result<VariantTag> read_variant_tag(Reader& r, const EnumTable& table);

// A unit-only enumeration: the bare identifier, or a one-entry map whose content is nil (any other
// content fails with the marker error).
Result<std::size_t> read_unit_enum(Reader& r, const EnumTable& table);

// A variant that carries data given bare: "invalid type: unit variant, expected newtype variant"
// (one value) or "... expected struct variant" (named fields).
DecodeError bare_data_variant(bool struct_variant);

// The content of a data-less variant of an adjacently tagged value: nil, else "invalid type"
// against "unit variant {type}::{variant}" (containers take their nesting level first).
Status read_tagged_unit_variant(Reader& r, std::string_view type_name,
                                std::string_view variant_name);
Status read_tagged_unit_variant_from_buffered(const BufferedValue& v, std::string_view type_name,
                                              std::string_view variant_name);

// The buffered forms. Identifier: a string or bytes name, or an index as fixint, uint 8 or uint 64.
Result<std::size_t> identify_variant_buffered(const BufferedValue& v, const EnumTable& table);
// Bare: only a string name ("invalid type" against "string or map" else); map: exactly one entry
// ("invalid value: map, expected map with a single key" else). `content` is null when bare.
struct BufferedVariantTag {
  std::size_t index = 0;
  const BufferedValue* content = nullptr;
};
Result<BufferedVariantTag> read_variant_tag_buffered(const BufferedValue& v,
                                                     const EnumTable& table);
// A unit-only enumeration from a buffered value; map content must be nil or an empty map
// ("expected unit" else).
Result<std::size_t> read_unit_enum_buffered(const BufferedValue& v, const EnumTable& table);

}  // namespace quillmox::protocol::msgpack
