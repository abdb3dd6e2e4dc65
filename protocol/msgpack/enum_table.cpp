/*
 * Turns the tag of an externally tagged enumeration into a position in an EnumTable, both from the
 * live stream and from a value already buffered. Both paths reduce the key to an Identifier and
 * share resolve(), except that a bare buffered string is looked up directly. The stream path
 * consumes input as it goes, so after a tag with content the caller must read that content next.
 * The buffered path hands back a pointer to the content instead.
 */
#include "protocol/msgpack/enum_table.hpp"

#include <string>

namespace quillmox::protocol::msgpack {
namespace {

// The index is compared at its full 64-bit width before it is narrowed to size_t. With three
// variants, 2 is accepted and 3 fails against "variant index 0 <= i < 3".
Result<std::size_t> resolve(const Identifier& id, const EnumTable& table) {
  if (id.is_index) {
    if (id.index >= table.count()) {
      return base::fail(
          invalid_value(Unexpected::of_unsigned(id.index), variant_index_text(table.count())));
    }
    return static_cast<std::size_t>(id.index);
  }
  const std::size_t index = table.find(id.name);
  if (index < table.count()) return index;
  // UTF-8 is checked only after the lookup has missed. A str that is malformed gets the UTF-8
  // error, while a bin name goes straight to the unknown-variant error, which shows bad bytes as
  // replacement characters.
  if (id.name_from_str) {
    if (auto fault = base::check_utf8(id.name)) return base::fail(invalid_utf8(*fault));
  }
  return base::fail(unknown_variant(id.name, table.names));
}

}  // namespace

std::size_t EnumTable::find(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

Result<std::size_t> identify_variant_from_head(Reader& r, const Head& head,
                                               const EnumTable& table) {
  QM_TRY_ASSIGN(Identifier id, identifier_from_head(r, head, "variant identifier"));
  return resolve(id, table);
}

Result<std::size_t> identify_variant(Reader& r, const EnumTable& table) {
  Head head;
  QM_TRY(r.next(head));
  return identify_variant_from_head(r, head, table);
}

Result<VariantTag> read_variant_tag(Reader& r, const EnumTable& table) {
  Head head;
  QM_TRY(r.next(head));
  if (head.family == Family::kMap) {
    if (head.length != 1) return base::fail(length_mismatch(head.length));
    QM_TRY_ASSIGN(std::size_t index, identify_variant(r, table));
    return VariantTag{index, true};
  }
  // The head is already consumed here, so it is passed on; calling identify_variant would read a
  // second one.
  QM_TRY_ASSIGN(std::size_t index, identify_variant_from_head(r, head, table));
  return VariantTag{index, false};
}

Result<std::size_t> read_unit_enum(Reader& r, const EnumTable& table) {
  QM_TRY_ASSIGN(VariantTag tag, read_variant_tag(r, table));
  if (tag.has_content) QM_TRY(read_unit_content(r));
  return tag.index;
}

DecodeError bare_data_variant(bool struct_variant) {
  return invalid_type(Unexpected::of(Unexpected::Kind::kUnitVariant),
                      struct_variant ? "struct variant" : "newtype variant");
}

Status read_tagged_unit_variant(Reader& r, std::string_view type_name,
                                std::string_view variant_name) {
  Head head;
  QM_TRY(r.next(head));
  if (head.family == Family::kNil) return {};
  // refuse() reads the payload of a str or bin first, so truncated input is reported as such and
  // not as a type mismatch.
  return base::fail(
      refuse(r, head, "unit variant " + std::string(type_name) + "::" + std::string(variant_name)));
}

Status read_tagged_unit_variant_from_buffered(const BufferedValue& v, std::string_view type_name,
                                              std::string_view variant_name) {
  if (v.kind == BufferedValue::Kind::kNil) return {};
  return base::fail(invalid_type(unexpected_buffered(v), "unit variant " + std::string(type_name) +
                                                             "::" + std::string(variant_name)));
}

Result<std::size_t> identify_variant_buffered(const BufferedValue& v, const EnumTable& table) {
  QM_TRY_ASSIGN(Identifier id, identifier_from_buffered(v, "variant identifier"));
  return resolve(id, table);
}

// The returned content points into `v`, so `v` must outlive the tag and stay unmodified while it
// is used. An index is accepted only as a map key: a bare integer is refused against "string or
// map".
Result<BufferedVariantTag> read_variant_tag_buffered(const BufferedValue& v,
                                                     const EnumTable& table) {
  if (v.kind == BufferedValue::Kind::kString) {
    const std::size_t index = table.find(v.data);
    if (index == table.count()) return base::fail(unknown_variant(v.data, table.names));
    return BufferedVariantTag{index, nullptr};
  }
  if (v.kind == BufferedValue::Kind::kMap) {
    if (v.map_size() != 1) {
      return base::fail(
          invalid_value(Unexpected::of(Unexpected::Kind::kMap), "map with a single key"));
    }
    QM_TRY_ASSIGN(std::size_t index, identify_variant_buffered(v.map_key(0), table));
    return BufferedVariantTag{index, &v.map_value(0)};
  }
  return base::fail(invalid_type(unexpected_buffered(v), "string or map"));
}

Result<std::size_t> read_unit_enum_buffered(const BufferedValue& v, const EnumTable& table) {
  // This accepts more than read_unit_enum does: there the content must be nil, and an empty map
  // fails as a wrong marker.
  QM_TRY_ASSIGN(BufferedVariantTag tag, read_variant_tag_buffered(v, table));
  // Buffered unit content is nil or an empty map.
  const bool unit_content =
      !tag.content || tag.content->kind == BufferedValue::Kind::kNil ||
      (tag.content->kind == BufferedValue::Kind::kMap && tag.content->items.empty());
  if (!unit_content) {
    return base::fail(invalid_type(unexpected_buffered(*tag.content), "unit"));
  }
  return tag.index;
}

}  // namespace quillmox::protocol::msgpack
