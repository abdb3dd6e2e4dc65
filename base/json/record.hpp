#pragma once
// Reading typed records from JSON values, driven by field tables. The rules and texts are those
// of the stores and bridge lines: objects or arrays of fields, unknown keys skipped, duplicates and
// missing fields refused, unit variants as a name or a one-key object, internally tagged (`kind`)
// and adjacently tagged (`direction` / `payload`) enums.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/reader.hpp"
#include "base/error_texts.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace quillmox::base::json {

template <class T>
using Read = tl::expected<T, Fault>;
using ReadStatus = Read<void>;

// Whether the value being read came from text (errors carry positions, an overlong array is
// "trailing characters") or from an already parsed value (no positions, an overlong array is
// "invalid length {n}, expected fewer elements in array").
enum class Origin { kText, kValue };

class Context {
 public:
  explicit Context(Origin origin, const Fault* syntax_error = nullptr)
      : origin_(origin), syntax_error_(syntax_error) {}

  Origin origin() const noexcept { return origin_; }
  tl::unexpected<Fault> fault(std::string message, Position where) const;
  tl::unexpected<Fault> fault(std::string message, const Value& v) const {
    return fault(std::move(message), v.position);
  }
  // The syntax error of the text, met where the walk reaches the point the text broke off.
  tl::unexpected<Fault> syntax() const;
  tl::unexpected<Fault> invalid_type(const Value& v, std::string_view expected) const;

 private:
  Origin origin_;
  const Fault* syntax_error_;
};

// How serde-style messages name what was found: integer `5`, floating point `1.5`,
// string "x", boolean `true`, null, sequence, map.
std::string describe_found(const Value& v);

// Succeeds when the value and everything in it was read whole.
ReadStatus skip(const Value& v, const Context& ctx);

Read<std::string> read_string(const Value& v, const Context& ctx);
Read<bool> read_bool(const Value& v, const Context& ctx);
Read<std::vector<std::string>> read_string_list(const Value& v, const Context& ctx);
// An array of integers 0..255; a byte array gives its bytes as they are.
Read<std::vector<std::uint8_t>> read_u8_list(const Value& v, const Context& ctx);
// An integer of the range of `Int`, named `type_name` in errors ("u16").
Read<std::uint64_t> read_unsigned(const Value& v, const Context& ctx, std::uint64_t max,
                                  std::string_view type_name);
Read<std::int64_t> read_signed(const Value& v, const Context& ctx, std::int64_t min,
                               std::int64_t max, std::string_view type_name);
inline Read<std::uint64_t> read_u64(const Value& v, const Context& ctx) {
  return read_unsigned(v, ctx, std::numeric_limits<std::uint64_t>::max(), "u64");
}
inline Read<std::uint16_t> read_u16(const Value& v, const Context& ctx) {
  return read_unsigned(v, ctx, 0xFFFF, "u16").map([](std::uint64_t n) {
    return static_cast<std::uint16_t>(n);
  });
}
inline Read<std::uint8_t> read_u8(const Value& v, const Context& ctx) {
  return read_unsigned(v, ctx, 0xFF, "u8").map([](std::uint64_t n) {
    return static_cast<std::uint8_t>(n);
  });
}
inline Read<std::int32_t> read_i32(const Value& v, const Context& ctx) {
  return read_signed(v, ctx, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max(), "i32")
      .map([](std::int64_t n) { return static_cast<std::int32_t>(n); });
}

// Null reads as absent; anything else goes to `read`.
template <class F>
auto read_optional(const Value& v, const Context& ctx, F&& read) -> Read<
    std::optional<typename std::invoke_result_t<F, const Value&, const Context&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&, const Context&>::value_type;
  if (v.type() == Type::kNull) return std::optional<T>();
  auto r = read(v, ctx);
  if (!r) return tl::unexpected(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

// What an array longer than the record's fields gives.
enum class Overlong {
  kByOrigin,    // "trailing characters" from text, "fewer elements in array" from a value
  kInSequence,  // "invalid length {n}, expected {k} elements in sequence" (buffered payloads)
};

struct RecordShape {
  // A wrong type expects "struct CustomTool"; an array too short expects "struct CustomTool with
  // 4 elements", the count that of the record's fields.
  std::string_view expecting;
  std::size_t min_elements = 0;   // array form: fields that must be present
  std::size_t first_element = 0;  // array form: elements before the fields (a tag)
  Overlong overlong = Overlong::kByOrigin;
};

class Writer;

// How a record table writes (base/json/table.hpp): a file leaves out the members its table marks
// as omitted while empty; a page gets every key, and paths in their display form.
struct WriteForm {
  bool omit_empty = true;
  bool display_paths = false;
};

template <class T>
struct Field {
  std::string_view name;
  bool required;
  ReadStatus (*read)(const Value& v, const Context& ctx, T& out);
  // Writes the member's value after its key; null: the field is only read.
  Status (*write)(Writer& w, const T& in, const WriteForm& form) = nullptr;
  // Whether the member is empty, and so left out in a form that omits empty members; null: the
  // member is always written.
  bool (*empty)(const T& in) = nullptr;
};

namespace detail {
tl::unexpected<Fault> overlong_array(const Value& v, const Context& ctx, const RecordShape& shape,
                                     std::size_t field_count);
tl::unexpected<Fault> missing_field(const Value& object, const Context& ctx, std::string_view name);
tl::unexpected<Fault> duplicate_field(const Member& m, const Context& ctx);
tl::unexpected<Fault> invalid_length(const Value& v, const Context& ctx, std::size_t n,
                                     std::string_view expected);
tl::unexpected<Fault> short_array(const Value& v, const Context& ctx, std::size_t n,
                                  const RecordShape& shape, std::size_t field_count);
}  // namespace detail

// Reads `out` from an object (keys in any order) or from an array of its fields in table order.
template <class T>
ReadStatus read_record(const Value& v, const Context& ctx, const RecordShape& shape,
                       std::span<const Field<T>> fields, T& out) {
  if (v.type() == Type::kObject) {
    std::vector<bool> seen(fields.size());
    for (const Member& m : v.members()) {
      if (!m.key_complete) return ctx.syntax();
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != m.key) ++index;
      if (index == fields.size()) {
        if (auto r = skip(m.value, ctx); !r) return r;
        continue;
      }
      if (seen[index]) return detail::duplicate_field(m, ctx);
      seen[index] = true;
      if (auto r = fields[index].read(m.value, ctx, out); !r) return r;
    }
    if (!v.complete) return ctx.syntax();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return detail::missing_field(v, ctx, fields[i].name);
    }
    return {};
  }
  if (v.type() == Type::kArray) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::size_t at = shape.first_element + i;
      if (at >= items.size()) {
        if (!v.complete) return ctx.syntax();
        if (i < shape.min_elements) return detail::short_array(v, ctx, i, shape, fields.size());
        break;
      }
      if (auto r = fields[i].read(items[at], ctx, out); !r) return r;
    }
    if (items.size() > shape.first_element + fields.size()) {
      return detail::overlong_array(v, ctx, shape, fields.size());
    }
    if (!v.complete) return ctx.syntax();
    return {};
  }
  if (v.type() == Type::kIncomplete) return ctx.syntax();
  return ctx.invalid_type(v, shape.expecting);
}

// Stores a successful read in `out`; the table-driven field readers are built from this.
template <class T>
ReadStatus assign(Read<T> r, T& out) {
  if (!r) return tl::unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

// An array of records, each read by `read_record` with the same shape and fields.
template <class T>
Read<std::vector<T>> read_record_list(const Value& v, const Context& ctx, const RecordShape& shape,
                                      std::span<const Field<T>> fields) {
  if (v.type() != Type::kArray) return ctx.invalid_type(v, "a sequence");
  std::vector<T> records;
  records.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T record;
    if (auto r = read_record<T>(item, ctx, shape, fields, record); !r)
      return tl::unexpected(std::move(r).error());
    records.push_back(std::move(record));
  }
  if (!v.complete) return ctx.syntax();
  return records;
}

// A unit variant: its name as a string, or an object with that name as its one key and null as
// the value. Gives the index into `names`.
Read<std::size_t> read_unit_variant(const Value& v, const Context& ctx,
                                    std::span<const std::string_view> names,
                                    std::string_view expecting);

// The tag of an internally tagged enum: the string under `tag` in an object, or the first
// element of an array. Gives the index into `names`; the fields are then read with
// `read_record` over the same value (shape.first_element = 1, Overlong::kInSequence).
Read<std::size_t> read_internal_tag(const Value& v, const Context& ctx, std::string_view tag,
                                    std::span<const std::string_view> names,
                                    std::string_view expecting);

// An adjacently tagged enum: {tag: variant, content: payload} in either order, or
// [variant, payload]. A payload seen before its tag is kept and read once the tag is known.
struct AdjacentShape {
  std::string_view tag;
  std::string_view content;
  std::span<const std::string_view> names;
  std::string_view expecting;          // wrong type and short array: "adjacently tagged enum X"
  std::string_view variant_expecting;  // a tag of the wrong type
};
ReadStatus read_adjacent(const Value& v, const Context& ctx, const AdjacentShape& shape,
                         const std::function<ReadStatus(std::size_t, const Value&)>& read_content);

// Reads a whole text as one record: faults within the value first, in walk order, then the
// text's own syntax error, then "trailing characters".
template <class T, class F>
Result<T> read_text(std::string_view text, F&& read) {
  const Document doc = parse_document(text);
  const Context ctx(Origin::kText, doc.syntax_error ? &*doc.syntax_error : nullptr);
  Read<T> r = read(doc.root, ctx);
  if (!r) return fail(r.error().to_error());
  if (doc.syntax_error) return fail(doc.syntax_error->to_error());
  if (doc.trailing_error) return fail(doc.trailing_error->to_error());
  return std::move(*r);
}

// Reads a record from an already parsed value: faults carry no position.
template <class T, class F>
Result<T> read_value(const Value& v, F&& read) {
  const Context ctx(Origin::kValue);
  Read<T> r = read(v, ctx);
  if (!r) return fail(r.error().to_error());
  return std::move(*r);
}

}  // namespace quillmox::base::json
