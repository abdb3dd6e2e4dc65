/*
 * Turns Value trees into typed results, reporting the fault a streaming reader would have met
 * first. The readers check a value's type, walk its members or items in text order and return
 * either the result or a Fault. Where a value is incomplete, the syntax error kept in the Context
 * is returned, so a type or field fault earlier in the text wins over the break. Positions are
 * attached just for trees that came from text, and some messages depend on that origin too.
 */
#include "base/json/record.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace quillmox::base::json {

// Without text behind the tree a position has nothing to refer to, so the fault then carries its
// message alone.
tl::unexpected<Fault> Context::fault(std::string message, Position where) const {
  Fault f{std::move(message), std::nullopt};
  if (origin_ == Origin::kText) f.at = where;
  return tl::unexpected(std::move(f));
}

tl::unexpected<Fault> Context::syntax() const {
  if (syntax_error_) return tl::unexpected(*syntax_error_);
  return tl::unexpected(Fault{"EOF while parsing a value", std::nullopt});
}

// An incomplete value has no type to complain about: the text ended or broke there, so that error
// is given instead. Readers can thus test the type without testing for incompleteness first.
tl::unexpected<Fault> Context::invalid_type(const Value& v, std::string_view expected) const {
  if (v.type() == Type::kIncomplete) return syntax();
  return fault("invalid type: " + describe_found(v) + ", expected " + std::string(expected), v);
}

namespace {

// Rust-style debug quoting of a string, as the found text of a type error shows it.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = decode_utf8_at(s, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// Doubles keep a decimal point, so 1.0 shows as `1.0` and not as the integer `1`.
std::string number_text(const Number& n) {
  if (n.kind == Number::Kind::kU64) return std::to_string(n.u);
  if (n.kind == Number::Kind::kI64) return std::to_string(n.i);
  return float_text(n.f);
}

}  // namespace

std::string describe_found(const Value& v) {
  switch (v.type()) {
    case Type::kNull: return "null";
    case Type::kBoolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::kNumber: {
      const Number& n = v.as_number();
      return (n.is_integer() ? "integer `" : "floating point `") + number_text(n) + "`";
    }
    case Type::kString: return "string " + debug_quoted(v.as_string());
    case Type::kArray: return "sequence";
    case Type::kObject: return "map";
    case Type::kIncomplete: return "end of input";
  }
  return "value";
}

// Looks at `v` alone, not inside it. That is enough because the parser marks the containers around
// a break as incomplete too.
ReadStatus skip(const Value& v, const Context& ctx) {
  if (v.type() == Type::kIncomplete || !v.complete) return ctx.syntax();
  return {};
}

Read<std::string> read_string(const Value& v, const Context& ctx) {
  if (v.type() != Type::kString) return ctx.invalid_type(v, "a string");
  return v.as_string();
}

Read<bool> read_bool(const Value& v, const Context& ctx) {
  if (v.type() != Type::kBoolean) return ctx.invalid_type(v, "a boolean");
  return v.as_bool();
}

Read<std::vector<std::string>> read_string_list(const Value& v, const Context& ctx) {
  if (v.type() != Type::kArray) return ctx.invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    auto s = read_string(item, ctx);
    if (!s) return tl::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  // Checked after the items: `["a", 1` reports the integer, which comes first in the text, and not
  // the missing bracket.
  if (!v.complete) return ctx.syntax();
  return out;
}

Read<std::vector<std::uint8_t>> read_u8_list(const Value& v, const Context& ctx) {
  if (v.type() != Type::kArray) return ctx.invalid_type(v, "a sequence");
  if (const std::vector<std::uint8_t>* bytes = v.byte_items()) return *bytes;
  std::vector<std::uint8_t> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    auto byte = read_u8(item, ctx);
    if (!byte) return tl::unexpected(std::move(byte).error());
    out.push_back(*byte);
  }
  if (!v.complete) return ctx.syntax();
  return out;
}

namespace {
// Says "invalid value", not "invalid type": the number is an integer but does not fit. 300 read
// with a limit of 255 ends here.
tl::unexpected<Fault> out_of_range(const Value& v, const Context& ctx, std::string_view type_name) {
  return ctx.fault("invalid value: integer `" + number_text(v.as_number()) + "`, expected " +
                       std::string(type_name),
                   v);
}
}  // namespace

// `1.0` is refused as a wrong type, as is an integer too long for 64 bits, which the parser stores
// as a double.
Read<std::uint64_t> read_unsigned(const Value& v, const Context& ctx, std::uint64_t max,
                                  std::string_view type_name) {
  if (v.type() != Type::kNumber || !v.as_number().is_integer())
    return ctx.invalid_type(v, type_name);
  const Number& n = v.as_number();
  // The signed kind stands for a negative number and is refused before `u` is looked at.
  if (n.kind == Number::Kind::kI64 || n.u > max) return out_of_range(v, ctx, type_name);
  return n.u;
}

Read<std::int64_t> read_signed(const Value& v, const Context& ctx, std::int64_t min,
                               std::int64_t max, std::string_view type_name) {
  if (v.type() != Type::kNumber || !v.as_number().is_integer())
    return ctx.invalid_type(v, type_name);
  const Number& n = v.as_number();
  if (n.kind == Number::Kind::kU64) {
    // The comparison is made unsigned, so `max` must not be negative. It also keeps the cast in
    // range: 2^63 exceeds the largest int64 and is refused.
    if (n.u > static_cast<std::uint64_t>(max)) return out_of_range(v, ctx, type_name);
    return static_cast<std::int64_t>(n.u);
  }
  if (n.i < min || n.i > max) return out_of_range(v, ctx, type_name);
  return n.i;
}

namespace detail {

tl::unexpected<Fault> invalid_length(const Value& v, const Context& ctx, std::size_t n,
                                     std::string_view expected) {
  return ctx.fault("invalid length " + std::to_string(n) + ", expected " + std::string(expected),
                   v.close_position);
}

tl::unexpected<Fault> short_array(const Value& v, const Context& ctx, std::size_t n,
                                  const RecordShape& shape, std::size_t field_count) {
  return invalid_length(v, ctx, n,
                        std::string(shape.expecting) + " with " + std::to_string(field_count) +
                            (field_count == 1 ? " element" : " elements"));
}

// Call it just when there are more than first_element + field_count items; the text branch indexes
// the first surplus one.
tl::unexpected<Fault> overlong_array(const Value& v, const Context& ctx, const RecordShape& shape,
                                     std::size_t field_count) {
  const std::size_t n = v.items().size();
  if (shape.overlong == Overlong::kInSequence) {
    // Items before first_element are not counted here: 4 items with first_element 1 and 2 fields
    // give "invalid length 3, expected 2 elements in sequence".
    const std::size_t given = n - shape.first_element;
    return ctx.fault("invalid length " + std::to_string(given) + ", expected " +
                         std::to_string(field_count) +
                         (field_count == 1 ? " element in sequence" : " elements in sequence"),
                     v.close_position);
  }
  if (ctx.origin() == Origin::kText) {
    return ctx.fault("trailing characters", v.items()[shape.first_element + field_count]);
  }
  return ctx.fault("invalid length " + std::to_string(n) + ", expected fewer elements in array", v);
}

// Reported where the object closes, since a field may still turn up until then.
tl::unexpected<Fault> missing_field(const Value& object, const Context& ctx,
                                    std::string_view name) {
  return ctx.fault("missing field `" + std::string(name) + "`", object.close_position);
}

// Points at the closing quote of the repeated key, the position the parser keeps for keys.
tl::unexpected<Fault> duplicate_field(const Member& m, const Context& ctx) {
  return ctx.fault("duplicate field `" + m.key + "`", m.key_position);
}

}  // namespace detail

namespace {

// The index is the place in `names`, so reordering a caller's list changes which variant a result
// means. The first match wins if a name is repeated.
Read<std::size_t> lookup_variant(const std::string& name, Position where, const Context& ctx,
                                 std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return ctx.fault("unknown variant `" + name + "`, expected " + expected_names(names), where);
}

}  // namespace

// Accepts `"A"` or `{"A":null}`. The object form is checked in text order: key, value, then a
// second member, then completeness.
Read<std::size_t> read_unit_variant(const Value& v, const Context& ctx,
                                    std::span<const std::string_view> names,
                                    std::string_view expecting) {
  if (v.type() == Type::kString) return lookup_variant(v.as_string(), v.position, ctx, names);
  if (v.type() != Type::kObject) return ctx.invalid_type(v, expecting);
  const auto& members = v.members();
  if (members.empty()) {
    if (!v.complete) return ctx.syntax();
    return ctx.origin() == Origin::kText
               ? ctx.fault("expected value", v.close_position)
               : ctx.fault("invalid value: map, expected map with a single key", v);
  }
  const Member& first = members.front();
  if (!first.key_complete) return ctx.syntax();
  auto index = lookup_variant(first.key, first.key_position, ctx, names);
  if (!index) return index;
  // A value that broke off is covered here too, as invalid_type turns it into the syntax error.
  if (first.value.type() != Type::kNull) return ctx.invalid_type(first.value, "unit variant");
  if (members.size() > 1) {
    if (!members[1].key_complete) return ctx.syntax();
    return ctx.origin() == Origin::kText
               ? ctx.fault("expected value", members[1].key_position)
               : ctx.fault("invalid value: map, expected map with a single key", v);
  }
  if (!v.complete) return ctx.syntax();
  return index;
}

// Finds just the variant's index; other members are tested for completeness and otherwise ignored.
Read<std::size_t> read_internal_tag(const Value& v, const Context& ctx, std::string_view tag,
                                    std::span<const std::string_view> names,
                                    std::string_view expecting) {
  auto tag_name = [&](const Value& t) -> Read<std::size_t> {
    if (t.type() != Type::kString) return ctx.invalid_type(t, "variant identifier");
    return lookup_variant(t.as_string(), t.position, ctx, names);
  };
  if (v.type() == Type::kObject) {
    std::optional<std::size_t> found;
    for (const Member& m : v.members()) {
      if (!m.key_complete) return ctx.syntax();
      if (m.key != tag) {
        if (auto r = skip(m.value, ctx); !r) return tl::unexpected(std::move(r).error());
        continue;
      }
      // The walk goes on after the tag is found, because a repeated tag further on has to be
      // refused.
      if (found) return detail::duplicate_field(m, ctx);
      auto index = tag_name(m.value);
      if (!index) return index;
      found = *index;
    }
    if (!v.complete) return ctx.syntax();
    if (!found) return detail::missing_field(v, ctx, tag);
    return *found;
  }
  if (v.type() == Type::kArray) {
    if (v.items().empty()) {
      if (!v.complete) return ctx.syntax();
      return detail::missing_field(v, ctx, tag);
    }
    return tag_name(v.items().front());
  }
  return ctx.invalid_type(v, expecting);
}

// Hands the content to read_content once the variant is known, whichever of the two keys comes
// first. In `{"c":1,"t":"A"}`, with `c` the content key, the value 1 waits in `pending` until `t`
// has been read.
ReadStatus read_adjacent(const Value& v, const Context& ctx, const AdjacentShape& shape,
                         const std::function<ReadStatus(std::size_t, const Value&)>& read_content) {
  auto read_tag = [&](const Value& t) {
    return read_unit_variant(t, ctx, shape.names, shape.variant_expecting);
  };
  if (v.type() == Type::kObject) {
    std::optional<std::size_t> variant;
    const Value* pending = nullptr;
    // Separate from `pending`, which goes back to null once the content is read and so cannot show
    // a repeat.
    bool have_content = false;
    for (const Member& m : v.members()) {
      if (!m.key_complete) return ctx.syntax();
      if (m.key == shape.tag) {
        if (variant) return detail::duplicate_field(m, ctx);
        auto index = read_tag(m.value);
        if (!index) return tl::unexpected(std::move(index).error());
        variant = *index;
        if (pending) {
          if (auto r = read_content(*variant, *pending); !r) return r;
          pending = nullptr;
        }
      } else if (m.key == shape.content) {
        if (have_content) return detail::duplicate_field(m, ctx);
        have_content = true;
        if (variant) {
          if (auto r = read_content(*variant, m.value); !r) return r;
        } else {
          // Content that broke off is reported at once: no tag can follow it in the text.
          if (auto r = skip(m.value, ctx); !r) return r;
          pending = &m.value;
        }
      } else if (auto r = skip(m.value, ctx); !r) {
        return r;
      }
    }
    if (!v.complete) return ctx.syntax();
    if (!variant) return detail::missing_field(v, ctx, shape.tag);
    if (!have_content) return detail::missing_field(v, ctx, shape.content);
    return {};
  }
  if (v.type() == Type::kArray) {
    static constexpr std::size_t kFields = 2;
    const auto& items = v.items();
    if (items.empty()) {
      if (!v.complete) return ctx.syntax();
      return detail::invalid_length(v, ctx, 0, shape.expecting);
    }
    auto index = read_tag(items[0]);
    if (!index) return tl::unexpected(std::move(index).error());
    if (items.size() < 2) {
      if (!v.complete) return ctx.syntax();
      return detail::invalid_length(v, ctx, 1, shape.expecting);
    }
    // Read before the surplus is counted, so a fault in the content comes ahead of one about later
    // items.
    if (auto r = read_content(*index, items[1]); !r) return r;
    if (items.size() > kFields) return detail::overlong_array(v, ctx, RecordShape{}, kFields);
    if (!v.complete) return ctx.syntax();
    return {};
  }
  return ctx.invalid_type(v, shape.expecting);
}

}  // namespace quillmox::base::json
