#pragma once
// One field table per JSON record drives both its reading and its writing:
//
//   constexpr json::Field<CustomTool> kToolFields[] = {
//       json::field<&CustomTool::name>("name"),
//       json::field<&CustomTool::label>("label", json::Presence::kOmittedWhenEmpty), ...};
//   constexpr json::Table<CustomTool> kToolTable{"struct CustomTool", kToolFields, 3};
//
// Reading follows read_record (keys in any order or an array in table order, unknown keys
// skipped, duplicates and missing required fields refused); writing gives an object of the keys
// in table order. A member's form comes from its type's Codec; a field whose form is special names
// its own codec: a struct with
//   static Read<V> read(const Value&, const Context&);
//   static Status write(Writer&, const V&, const WriteForm&);
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/member_pointer.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"

namespace quillmox::base::json {

// The page's form: every key written, absent values as null, paths shown with U+FFFD.
inline constexpr WriteForm kPageForm{.omit_empty = false, .display_paths = true};

template <class T>
struct Table {
  using value_type = T;

  constexpr Table(const RecordShape& record, std::span<const Field<T>> record_fields)
      : shape(record), fields(record_fields) {}
  // `expecting` names the record in errors ("struct CustomTool"); its array form holds all its
  // fields or, where `min_elements` says so, only the first ones.
  template <std::size_t N>
  constexpr Table(std::string_view expecting, const Field<T> (&record_fields)[N],
                  std::size_t min_elements = N)
      : shape{expecting, min_elements}, fields(record_fields) {}

  RecordShape shape;
  std::span<const Field<T>> fields;
};

template <class T>
Read<T> read_table(const Value& v, const Context& ctx, const Table<T>& table) {
  T out{};
  if (auto r = read_record<T>(v, ctx, table.shape, table.fields, out); !r)
    return tl::unexpected(std::move(r).error());
  return out;
}

// The members of `value` without the braces around them (a tagged record writes its tag first).
template <class T>
Status write_members(Writer& w, const Table<T>& table, const T& value, const WriteForm& form = {}) {
  for (const Field<T>& f : table.fields) {
    if (!f.write || (form.omit_empty && f.empty && f.empty(value))) continue;
    w.key(f.name);
    QM_TRY(f.write(w, value, form));
  }
  return {};
}

template <class T>
Status write_table(Writer& w, const Table<T>& table, const T& value, const WriteForm& form = {}) {
  w.begin_object();
  QM_TRY(write_members(w, table, value, form));
  w.end_object();
  return {};
}

// ---- codecs

template <class V>
struct Codec;

// A record type whose namespace declares `const json::Table<T>& json_table(std::type_identity<T>)`
// is read and written by that table wherever it is a member, a list element or an optional value.
template <class T>
concept Tabled = requires {
  { json_table(std::type_identity<T>{}) } -> std::convertible_to<const Table<T>&>;
};

template <>
struct Codec<std::string> {
  static Read<std::string> read(const Value& v, const Context& ctx) { return read_string(v, ctx); }
  static Status write(Writer& w, const std::string& text, const WriteForm&) {
    w.string(text);
    return {};
  }
};

template <>
struct Codec<bool> {
  static Read<bool> read(const Value& v, const Context& ctx) { return read_bool(v, ctx); }
  static Status write(Writer& w, bool flag, const WriteForm&) {
    w.boolean(flag);
    return {};
  }
};

namespace detail {
template <class Int>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
  return {};
}
}  // namespace detail

// Integers of the widths records use, named "u8" ... "i64" in their errors.
template <class Int>
requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool> &&
         !detail::int_name<Int>().empty()) struct Codec<Int> {
  static Read<Int> read(const Value& v, const Context& ctx) {
    using limits = std::numeric_limits<Int>;
    if constexpr (std::is_unsigned_v<Int>) {
      return read_unsigned(v, ctx, limits::max(), detail::int_name<Int>()).map([](std::uint64_t n) {
        return static_cast<Int>(n);
      });
    } else {
      return read_signed(v, ctx, limits::min(), limits::max(), detail::int_name<Int>())
          .map([](std::int64_t n) { return static_cast<Int>(n); });
    }
  }
  static Status write(Writer& w, Int n, const WriteForm&) {
    if constexpr (std::is_unsigned_v<Int>) {
      w.u64(n);
    } else {
      w.i64(n);
    }
    return {};
  }
};

// Any value, as it stands.
template <>
struct Codec<Value> {
  static Read<Value> read(const Value& v, const Context&) { return v; }
  static Status write(Writer& w, const Value& v, const WriteForm&) {
    w.value(v);
    return {};
  }
};

template <class C>
using codec_value_t = typename decltype(C::read(std::declval<const Value&>(),
                                                std::declval<const Context&>()))::value_type;

// Null or an absent key is none; a value is read by `C`. None is written as null.
template <class C>
struct OptionalOf {
  using V = codec_value_t<C>;
  static Read<std::optional<V>> read(const Value& v, const Context& ctx) {
    return read_optional(v, ctx, C::read);
  }
  static Status write(Writer& w, const std::optional<V>& value, const WriteForm& form) {
    if (!value) {
      w.null();
      return {};
    }
    return C::write(w, *value, form);
  }
};

// An array, each element by `C`.
template <class C>
struct ListOf {
  using V = codec_value_t<C>;
  static Read<std::vector<V>> read(const Value& v, const Context& ctx) {
    if (v.type() != Type::kArray) return ctx.invalid_type(v, "a sequence");
    std::vector<V> out;
    const auto& items = v.items();
    out.reserve(items.size());
    for (const Value& item : items) {
      auto element = C::read(item, ctx);
      if (!element) return tl::unexpected(std::move(element).error());
      out.push_back(std::move(*element));
    }
    if (!v.complete) return ctx.syntax();
    return out;
  }
  static Status write(Writer& w, const std::vector<V>& values, const WriteForm& form) {
    w.begin_array();
    for (const V& value : values) QM_TRY(C::write(w, value, form));
    w.end_array();
    return {};
  }
};

template <class V>
struct Codec<std::optional<V>> : OptionalOf<Codec<V>> {};
template <class V>
struct Codec<std::vector<V>> : ListOf<Codec<V>> {};

// Bytes as an array of integers 0..255 (a byte array read whole).
template <>
struct Codec<std::vector<std::uint8_t>> {
  static Read<std::vector<std::uint8_t>> read(const Value& v, const Context& ctx) {
    return read_u8_list(v, ctx);
  }
  static Status write(Writer& w, const std::vector<std::uint8_t>& bytes, const WriteForm&) {
    w.begin_array();
    for (const std::uint8_t byte : bytes) w.u64(byte);
    w.end_array();
    return {};
  }
};

// A record by the table `Tab`, for a record read under more than one name.
template <const auto& Tab>
struct RecordOf {
  using V = typename std::remove_cvref_t<decltype(Tab)>::value_type;
  static Read<V> read(const Value& v, const Context& ctx) { return read_table(v, ctx, Tab); }
  static Status write(Writer& w, const V& value, const WriteForm& form) {
    return write_table(w, Tab, value, form);
  }
};

template <Tabled T>
struct Codec<T> {
  static Read<T> read(const Value& v, const Context& ctx) {
    return read_table(v, ctx, json_table(std::type_identity<T>{}));
  }
  static Status write(Writer& w, const T& value, const WriteForm& form) {
    return write_table(w, json_table(std::type_identity<T>{}), value, form);
  }
};

// The names of an enum's values, in the order of the values, and what a wrong type expects.
template <class E>
struct EnumNames {
  using value_type = E;
  std::span<const std::string_view> names;
  std::string_view expecting;  // "enum GuiRelayState"

  std::string_view name(E value) const { return names[static_cast<std::size_t>(value)]; }
};

// An enum as its name (read as a unit variant: the name, or {"name": null}).
template <const auto& Names>
struct EnumOf {
  using E = typename std::remove_cvref_t<decltype(Names)>::value_type;
  static Read<E> read(const Value& v, const Context& ctx) {
    return read_unit_variant(v, ctx, Names.names, Names.expecting).map([](std::size_t index) {
      return static_cast<E>(index);
    });
  }
  static Status write(Writer& w, E value, const WriteForm&) {
    w.string(Names.name(value));
    return {};
  }
};

// A path as its text. Written in a page's form with U+FFFD for what is not UTF-8; otherwise such
// a path fails with `NotUtf8()`.
template <Error (*NotUtf8)()>
struct PathText {
  static Read<std::filesystem::path> read(const Value& v, const Context& ctx) {
    return read_string(v, ctx).map([](std::string text) { return std::filesystem::path(text); });
  }
  static Status write(Writer& w, const std::filesystem::path& path, const WriteForm& form) {
    if (form.display_paths) {
      w.string(utf8_lossy(path.native()));
      return {};
    }
    if (!is_valid_utf8(path.native())) return fail(NotUtf8());
    w.string(path.native());
    return {};
  }
};

// ---- fields

enum class Presence : std::uint8_t {
  kByType,            // required, unless the member is a std::optional (absent or null is none)
  kMayBeAbsent,       // an absent key keeps the member's default; always written
  kOmittedWhenEmpty,  // may be absent, and left out while it holds no value or no items
};

namespace detail {

template <class V>
inline constexpr bool kIsOptional = false;
template <class V>
inline constexpr bool kIsOptional<std::optional<V>> = true;

// A value without a notion of empty (a flag, a number) is never empty.
template <class V>
bool is_empty(const V& value) {
  if constexpr (kIsOptional<V>) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

}  // namespace detail

using base::member_owner_t;
using base::member_value_t;

// The member `Member` under `key`, in the form of `C` (by default its type's codec).
template <auto Member, class C = Codec<member_value_t<Member>>>
constexpr Field<member_owner_t<Member>> field(std::string_view key,
                                              Presence presence = Presence::kByType) {
  using T = member_owner_t<Member>;
  using V = member_value_t<Member>;
  Field<T> f{key, presence == Presence::kByType && !detail::kIsOptional<V>, nullptr};
  f.read = [](const Value& v, const Context& ctx, T& out) -> ReadStatus {
    return assign(C::read(v, ctx), out.*Member);
  };
  f.write = [](Writer& w, const T& in, const WriteForm& form) -> Status {
    return C::write(w, in.*Member, form);
  };
  if (presence == Presence::kOmittedWhenEmpty) {
    f.empty = [](const T& in) { return detail::is_empty(in.*Member); };
  }
  return f;
}

// ---- whole texts

// A record read from a whole text (read_text's order of faults).
template <class T>
Result<T> read_table_text(std::string_view text, const Table<T>& table) {
  return read_text<T>(
      text, [&](const Value& v, const Context& ctx) { return read_table(v, ctx, table); });
}

// The text of `value` in the form of `C`; fails when a string is not valid UTF-8.
template <class C, class V>
Result<std::string> codec_text(const V& value, Style style = Style::kCompact,
                               const WriteForm& form = {}) {
  Writer w(style);
  QM_TRY(C::write(w, value, form));
  return std::move(w).finish();
}

template <class T>
Result<std::string> table_text(const Table<T>& table, const T& value, Style style = Style::kCompact,
                               const WriteForm& form = {}) {
  Writer w(style);
  QM_TRY(write_table(w, table, value, form));
  return std::move(w).finish();
}

}  // namespace quillmox::base::json
