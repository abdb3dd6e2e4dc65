#pragma once
// Table-driven decoding of records and lists. A record type declares its fields once (name,
// reader, byte form, default, optional) in a RecordSpec; decode_record and decode_record_buffered
// read the map form (keys by name or position, unknown keys skipped, duplicates and missing
// fields reported), the positional array form and, on the stream, a bin read as one unsigned
// integer per byte. The RecordPolicy holds what differs between message families.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/member_pointer.hpp"
#include "protocol/msgpack/buffered_value.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/writer.hpp"

namespace quillmox::protocol::msgpack {

// How a short positional array is counted in "invalid length {}, expected ...".
enum class ShortCount : std::uint8_t {
  kFieldPosition,    // the position of the first missing field without a default
  kElementsPresent,  // the number of elements the array held
};

struct RecordPolicy {
  Mismatch integers = Mismatch::kMarker;  // a str, bin, array, map or ext where an integer is due
  Mismatch booleans = Mismatch::kMarker;  // ... where a boolean is due
  bool positional = true;                 // an array is the fields in order
  bool byte_sequence = true;              // on the stream a bin is the fields, one byte each
  ShortCount short_count = ShortCount::kFieldPosition;
};

// Session and terminal records: scalar mismatches give the marker error.
inline constexpr RecordPolicy kSessionRecordPolicy{};
// Workspace records: integers refuse with "invalid type", booleans with the marker error, a short
// positional form is counted by the elements it held.
inline constexpr RecordPolicy kWorkspaceRecordPolicy{Mismatch::kWrongType, Mismatch::kMarker, true,
                                                     true, ShortCount::kElementsPresent};
// The records inside workspace results (entries, pages, git and shell records): as the workspace
// messages, except that integers, like booleans, answer a str, bin or container with the marker
// error.
inline constexpr RecordPolicy kWorkspaceResultRecordPolicy{
    Mismatch::kMarker, Mismatch::kMarker, true, true, ShortCount::kElementsPresent};

template <class T>
struct Field {
  std::string_view name;
  // Reads the field's value from the stream into the record.
  Status (*read)(Reader&, T&, const RecordPolicy&) = nullptr;
  // Reads it from a buffered value; null when the record is never read from one.
  Status (*read_buffered)(const BufferedValue&, T&) = nullptr;
  // Takes one byte of a bin read as a record; null: the byte is refused with `byte_text`.
  Status (*from_byte)(std::uint8_t, T&) = nullptr;
  std::string_view byte_text;
  // An absent field takes this default (map and positional forms); null: no default.
  void (*fill_default)(T&) = nullptr;
  // An absent field is left empty in the map form (positionally it still needs its element).
  bool optional = false;
  // Writes the field's value (the key is written by write_record); null: not written by a table.
  void (*write)(Writer&, const T&) = nullptr;
  // Whether the field is written at all; null: always (an absent optional value then as nil).
  bool (*present)(const T&) = nullptr;
};

template <class T>
struct RecordSpec {
  using value_type = T;
  std::string_view struct_text;  // "struct CellAttr" or "struct variant PatchOp::PutCells"
  std::string_view length_text;  // "struct CellAttr with 8 elements"
  std::span<const Field<T>> fields;
  RecordPolicy policy = kSessionRecordPolicy;
};

namespace detail {

template <auto Member>
using owner_t = base::member_owner_t<Member>;
template <auto Member>
using value_t = base::member_value_t<Member>;

// The element type E of a writer `void (*)(Writer&, const E&)` or `void (*)(Writer&, E)`.
template <class F>
struct written_traits;
template <class E>
struct written_traits<void (*)(Writer&, const E&)> {
  using type = E;
};
template <class E>
struct written_traits<void (*)(Writer&, E)> {
  using type = E;
};
template <auto Write>
using written_t = typename written_traits<decltype(Write)>::type;

template <class T>
std::size_t match_field(const Identifier& id, std::span<const Field<T>> fields) {
  if (id.is_index)
    return id.index < fields.size() ? static_cast<std::size_t>(id.index) : fields.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == id.name) return i;
  }
  return fields.size();
}

// After the map form: defaults, then the first required field that is absent.
template <class T>
Status finish_map(T& out, std::span<const Field<T>> fields, std::uint64_t seen) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen & (std::uint64_t{1} << i)) continue;
    if (fields[i].fill_default) {
      fields[i].fill_default(out);
    } else if (!fields[i].optional) {
      return base::fail(missing_field(fields[i].name));
    }
  }
  return {};
}

// A positional form that ended after `present` elements.
template <class T>
Status finish_short(T& out, const RecordSpec<T>& spec, std::size_t present) {
  for (std::size_t i = present; i < spec.fields.size(); ++i) {
    if (!spec.fields[i].fill_default) {
      const std::size_t count = spec.policy.short_count == ShortCount::kFieldPosition ? i : present;
      return base::fail(invalid_length(count, spec.length_text));
    }
    spec.fields[i].fill_default(out);
  }
  return {};
}

template <class T>
Status read_map(Reader& r, const Head& head, const RecordSpec<T>& spec, T& out) {
  QM_TRY(r.enter());
  std::uint64_t seen = 0;
  for (std::uint32_t e = 0; e < head.length; ++e) {
    Head key_head;
    QM_TRY(r.next(key_head));
    QM_TRY_ASSIGN(Identifier id, identifier_from_head(r, key_head, "field identifier"));
    const std::size_t i = match_field(id, spec.fields);
    if (i == spec.fields.size()) {
      QM_TRY(skip_msgpack_value(r));
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return base::fail(duplicate_field(spec.fields[i].name));
    seen |= bit;
    QM_TRY(spec.fields[i].read(r, out, spec.policy));
  }
  QM_TRY(finish_map(out, spec.fields, seen));
  r.leave();
  return {};
}

template <class T>
Status read_positional(Reader& r, const Head& head, const RecordSpec<T>& spec, T& out) {
  QM_TRY(r.enter());
  const std::size_t n = spec.fields.size();
  const std::size_t present = head.length < n ? head.length : n;
  for (std::size_t i = 0; i < present; ++i) QM_TRY(spec.fields[i].read(r, out, spec.policy));
  if (head.length < n) QM_TRY(finish_short(out, spec, head.length));
  if (head.length > n) return base::fail(length_mismatch(n));
  r.leave();
  return {};
}

template <class T>
Status read_byte_fields(std::span<const std::uint8_t> bytes, const RecordSpec<T>& spec, T& out) {
  const std::size_t present = bytes.size() < spec.fields.size() ? bytes.size() : spec.fields.size();
  for (std::size_t i = 0; i < present; ++i) {
    const Field<T>& f = spec.fields[i];
    if (!f.from_byte)
      return base::fail(invalid_type(Unexpected::of_unsigned(bytes[i]), f.byte_text));
    QM_TRY(f.from_byte(bytes[i], out));
  }
  return finish_short(out, spec, present);  // bytes past the last field are not looked at
}

template <class T>
Status read_byte_sequence(Reader& r, const Head& head, const RecordSpec<T>& spec, T& out) {
  QM_TRY_ASSIGN(auto bytes, r.read_data(head.length));
  return read_byte_fields(bytes, spec, out);
}

}  // namespace detail

// Reads one record whose head has been read into `out` (a default-constructed T).
template <class T>
Status decode_record_into(Reader& r, const Head& head, const RecordSpec<T>& spec, T& out) {
  if (head.family == Family::kMap) return detail::read_map(r, head, spec, out);
  if (head.family == Family::kArray && spec.policy.positional)
    return detail::read_positional(r, head, spec, out);
  if (head.family == Family::kBinary && spec.policy.byte_sequence) {
    return detail::read_byte_sequence(r, head, spec, out);
  }
  return base::fail(refuse(r, head, spec.struct_text));
}

template <class T>
Result<T> decode_record_from_head(Reader& r, const Head& head, const RecordSpec<T>& spec) {
  T out{};
  QM_TRY(decode_record_into(r, head, spec, out));
  return out;
}

template <class T>
Result<T> decode_record(Reader& r, const RecordSpec<T>& spec) {
  Head head;
  QM_TRY(r.next(head));
  return decode_record_from_head(r, head, spec);
}

// A bin offered where a record is due, read as the sequence of its bytes (one unsigned integer
// per field, in order); for records whose first field takes no integer it always fails.
template <class T>
Result<T> decode_record_from_byte_seq(std::span<const std::uint8_t> bytes,
                                      const RecordSpec<T>& spec) {
  T out{};
  QM_TRY(detail::read_byte_fields(bytes, spec, out));
  return out;
}

// A field's position by its name (compared byte for byte), or the field count for any other key.
template <class T>
std::size_t field_position(std::span<const Field<T>> fields, std::string_view key_bytes) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key_bytes) return i;
  }
  return fields.size();
}

// Reads one record from a buffered value: keys as indices only in the fixint, uint 8 and uint 64
// forms; no byte sequence (a bin is refused as "byte array"); surplus positional elements fail
// with "invalid length {all}, expected {n} elements in sequence".
template <class T>
Result<T> decode_record_buffered(const BufferedValue& v, const RecordSpec<T>& spec) {
  using Kind = BufferedValue::Kind;
  auto read_field = [&](std::size_t i, const BufferedValue& value, T& out) -> Status {
    if (!spec.fields[i].read_buffered) {
      return base::fail("internal: field `" + std::string(spec.fields[i].name) +
                        "` has no buffered reader");
    }
    return spec.fields[i].read_buffered(value, out);
  };
  T out{};
  if (v.kind == Kind::kMap) {
    std::uint64_t seen = 0;
    for (std::size_t e = 0; e < v.map_size(); ++e) {
      QM_TRY_ASSIGN(Identifier id, identifier_from_buffered(v.map_key(e), "field identifier"));
      const std::size_t i = detail::match_field(id, spec.fields);
      if (i == spec.fields.size()) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return base::fail(duplicate_field(spec.fields[i].name));
      seen |= bit;
      QM_TRY(read_field(i, v.map_value(e), out));
    }
    QM_TRY(detail::finish_map(out, spec.fields, seen));
    return out;
  }
  if (v.kind == Kind::kArray && spec.policy.positional) {
    const std::size_t n = spec.fields.size();
    const std::size_t present = v.items.size() < n ? v.items.size() : n;
    for (std::size_t i = 0; i < present; ++i) QM_TRY(read_field(i, v.items[i], out));
    if (v.items.size() < n) QM_TRY(detail::finish_short(out, spec, v.items.size()));
    if (v.items.size() > n)
      return base::fail(invalid_length(v.items.size(), elements_in_sequence_text(n)));
    return out;
  }
  return base::fail(invalid_type(unexpected_buffered(v), spec.struct_text));
}

// Lists. An array, each element by `read_element` (storage reserved within the caps); a bin as
// one unsigned integer per byte: empty it is an empty list, otherwise the first byte is refused
// with `byte_text` (the element's own text, for element kinds that never read from an integer).
template <class T, class ReadElement>
Result<std::vector<T>> decode_list_from_head(Reader& r, const Head& head,
                                             ReadElement&& read_element,
                                             std::string_view byte_text) {
  if (head.family == Family::kArray) {
    QM_TRY(r.enter());
    std::vector<T> out;
    out.reserve(r.reserve_count(head.length, sizeof(T)));
    for (std::uint32_t i = 0; i < head.length; ++i) {
      QM_TRY_ASSIGN(T element, read_element(r));
      out.push_back(std::move(element));
    }
    r.leave();
    return out;
  }
  if (head.family == Family::kBinary) {
    QM_TRY_ASSIGN(auto bytes, r.read_data(head.length));
    if (!bytes.empty())
      return base::fail(invalid_type(Unexpected::of_unsigned(bytes[0]), byte_text));
    return std::vector<T>{};
  }
  return base::fail(refuse(r, head, "a sequence"));
}

template <class T, class ReadElement>
Result<std::vector<T>> decode_list(Reader& r, ReadElement&& read_element,
                                   std::string_view byte_text) {
  Head head;
  QM_TRY(r.next(head));
  return decode_list_from_head<T>(r, head, read_element, byte_text);
}

// A list of records, each decoded in place in the list's storage.
template <class T>
Result<std::vector<T>> decode_record_list(Reader& r, const RecordSpec<T>& spec,
                                          std::string_view byte_text) {
  Head head;
  QM_TRY(r.next(head));
  if (head.family != Family::kArray) {
    return decode_list_from_head<T>(
        r, head, [](Reader&) -> Result<T> { return T{}; }, byte_text);
  }
  QM_TRY(r.enter());
  std::vector<T> out;
  out.reserve(r.reserve_count(head.length, sizeof(T)));
  for (std::uint32_t i = 0; i < head.length; ++i) {
    Head element;
    QM_TRY(r.next(element));
    QM_TRY(decode_record_into(r, element, spec, out.emplace_back()));
  }
  r.leave();
  return out;
}

// A list whose elements are integers: a bin gives one element per byte.
template <class Int>
Result<std::vector<Int>> decode_int_list(Reader& r, Mismatch mismatch) {
  Head head;
  QM_TRY(r.next(head));
  if (head.family == Family::kBinary) {
    QM_TRY_ASSIGN(auto bytes, r.read_data(head.length));
    return std::vector<Int>(bytes.begin(), bytes.end());
  }
  return decode_list_from_head<Int>(
      r, head, [mismatch](Reader& rr) { return read_int<Int>(rr, mismatch); }, "");
}

// A list from a buffered value: an array only (bytes are refused as "byte array").
template <class T, class ReadElement>
Result<std::vector<T>> decode_list_buffered(const BufferedValue& v, ReadElement&& read_element) {
  if (v.kind != BufferedValue::Kind::kArray)
    return base::fail(invalid_type(unexpected_buffered(v), "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const BufferedValue& item : v.items) {
    QM_TRY_ASSIGN(T element, read_element(item));
    out.push_back(std::move(element));
  }
  return out;
}

// ---- Field makers: one line per field in a record's table. ----

// A boolean member.
template <auto Member>
constexpr Field<detail::owner_t<Member>> bool_field(std::string_view name) {
  using T = detail::owner_t<Member>;
  Field<T> f;
  f.name = name;
  f.read = [](Reader& r, T& out, const RecordPolicy& p) -> Status {
    QM_TRY_ASSIGN(out.*Member, read_bool(r, p.booleans));
    return {};
  };
  f.read_buffered = [](const BufferedValue& v, T& out) -> Status {
    QM_TRY_ASSIGN(out.*Member, decode_bool_from_buffered(v));
    return {};
  };
  f.byte_text = "a boolean";
  f.write = [](Writer& w, const T& in) { w.boolean(in.*Member); };
  return f;
}

// An integer member of any width ("u8" ... "i32" from its type); a byte of a bin is its value.
template <auto Member>
constexpr Field<detail::owner_t<Member>> int_field(std::string_view name) {
  using T = detail::owner_t<Member>;
  using Int = detail::value_t<Member>;
  Field<T> f;
  f.name = name;
  f.read = [](Reader& r, T& out, const RecordPolicy& p) -> Status {
    QM_TRY_ASSIGN(out.*Member, read_int<Int>(r, p.integers));
    return {};
  };
  f.read_buffered = [](const BufferedValue& v, T& out) -> Status {
    QM_TRY_ASSIGN(out.*Member, decode_int_from_buffered<Int>(v));
    return {};
  };
  f.from_byte = [](std::uint8_t b, T& out) -> Status {
    if constexpr (sizeof(Int) == 1 && std::is_signed_v<Int>) {
      if (b > 127)
        return base::fail(invalid_value(Unexpected::of_unsigned(b), int_width_text<Int>()));
    }
    out.*Member = static_cast<Int>(b);
    return {};
  };
  f.write = [](Writer& w, const T& in) {
    if constexpr (std::is_unsigned_v<Int>) {
      w.uint(in.*Member);
    } else {
      w.sint(in.*Member);
    }
  };
  return f;
}

// A string member.
template <auto Member>
constexpr Field<detail::owner_t<Member>> string_field(std::string_view name) {
  using T = detail::owner_t<Member>;
  Field<T> f;
  f.name = name;
  f.read = [](Reader& r, T& out, const RecordPolicy&) -> Status {
    QM_TRY_ASSIGN(out.*Member, read_msgpack_string(r));
    return {};
  };
  f.read_buffered = [](const BufferedValue& v, T& out) -> Status {
    QM_TRY_ASSIGN(out.*Member, decode_string_from_buffered(v));
    return {};
  };
  f.byte_text = "a string";
  f.write = [](Writer& w, const T& in) { w.str(in.*Member); };
  return f;
}

// A member read by `Decode(Reader&) -> Result<V>`, and by `DecodeBuffered(const BufferedValue&)`
// when given, and written by `Write(Writer&, const V&)` when given; a byte of a bin is refused
// with `byte_text` ("a sequence", "enum X", "struct X").
template <auto Member, auto Decode, auto DecodeBuffered = nullptr, auto Write = nullptr>
constexpr Field<detail::owner_t<Member>> value_field(std::string_view name,
                                                     std::string_view byte_text) {
  using T = detail::owner_t<Member>;
  Field<T> f;
  f.name = name;
  f.read = [](Reader& r, T& out, const RecordPolicy&) -> Status {
    QM_TRY_ASSIGN(out.*Member, Decode(r));
    return {};
  };
  if constexpr (!std::is_same_v<decltype(DecodeBuffered), std::nullptr_t>) {
    f.read_buffered = [](const BufferedValue& v, T& out) -> Status {
      QM_TRY_ASSIGN(out.*Member, DecodeBuffered(v));
      return {};
    };
  }
  if constexpr (!std::is_same_v<decltype(Write), std::nullptr_t>) {
    f.write = [](Writer& w, const T& in) { Write(w, in.*Member); };
  }
  f.byte_text = byte_text;
  return f;
}

// An optional member (std::optional<V>): nil is absent, anything else is read by `Decode`; an
// absent key leaves it empty. A byte of a bin is refused with "option". Written by
// `Write(Writer&, const V&)` when given, an absent value as nil.
template <auto Member, auto Decode, auto DecodeBuffered = nullptr, auto Write = nullptr>
constexpr Field<detail::owner_t<Member>> optional_field(std::string_view name) {
  using T = detail::owner_t<Member>;
  Field<T> f;
  f.name = name;
  f.read = [](Reader& r, T& out, const RecordPolicy&) -> Status {
    Head head;
    QM_TRY(r.next(head));
    if (head.family == Family::kNil) {
      out.*Member = std::nullopt;
      return {};
    }
    QM_TRY_ASSIGN(out.*Member, Decode(r, head));
    return {};
  };
  if constexpr (!std::is_same_v<decltype(DecodeBuffered), std::nullptr_t>) {
    f.read_buffered = [](const BufferedValue& v, T& out) -> Status {
      if (v.kind == BufferedValue::Kind::kNil) {
        out.*Member = std::nullopt;
        return {};
      }
      QM_TRY_ASSIGN(out.*Member, DecodeBuffered(v));
      return {};
    };
  }
  if constexpr (!std::is_same_v<decltype(Write), std::nullptr_t>) {
    f.write = [](Writer& w, const T& in) {
      if (in.*Member) {
        Write(w, *(in.*Member));
      } else {
        w.nil();
      }
    };
  }
  f.byte_text = "option";
  f.optional = true;
  return f;
}

// An optional text (std::optional<std::string>): nil or an absent key is absent.
template <auto Member>
constexpr Field<detail::owner_t<Member>> optional_string_field(std::string_view name) {
  using T = detail::owner_t<Member>;
  Field<T> f = optional_field<Member, string_from_head>(name);
  f.read_buffered = [](const BufferedValue& v, T& out) -> Status {
    QM_TRY_ASSIGN(out.*Member, next_buffered_map_value_as_optional_string(v));
    return {};
  };
  f.write = [](Writer& w, const T& in) {
    if (in.*Member) {
      w.str(*(in.*Member));
    } else {
      w.nil();
    }
  };
  return f;
}

// Writes a record as a map: the name of every field that is present, in table order, then its
// value. Every field of the table must have a writer. Tables over views (a span where the record
// holds a vector) are written the same way.
namespace detail {

template <class T>
std::size_t present_count(std::span<const Field<T>> fields, const T& value) {
  std::size_t count = 0;
  for (const Field<T>& f : fields) count += !f.present || f.present(value);
  return count;
}

template <class T>
void write_present_fields(Writer& w, std::span<const Field<T>> fields, const T& value) {
  for (const Field<T>& f : fields) {
    if (f.present && !f.present(value)) continue;
    w.key(f.name);
    f.write(w, value);
  }
}

}  // namespace detail

template <class T>
void write_fields(Writer& w, std::span<const Field<T>> fields, const T& value) {
  w.map_header(detail::present_count(fields, value));
  detail::write_present_fields(w, fields, value);
}

// An internally tagged record: the tag's entry first, then the record's fields, in one map.
template <class T>
void write_tagged_record(Writer& w, std::string_view tag_key, std::string_view tag,
                         const RecordSpec<T>& spec, const T& value) {
  w.map_header(1 + detail::present_count(spec.fields, value));
  w.key(tag_key);
  w.str(tag);
  detail::write_present_fields(w, spec.fields, value);
}

template <class T>
void write_record(Writer& w, const RecordSpec<T>& spec, const T& value) {
  write_fields(w, spec.fields, value);
}

// An array of values, each by `WriteElement(Writer&, const E&)`; its address is a field writer.
template <auto WriteElement>
void write_list(Writer& w, std::span<const detail::written_t<WriteElement>> values) {
  w.array_header(values.size());
  for (const auto& value : values) WriteElement(w, value);
}

// The decoders and the writer of one record table: both readings of a record and of a list of
// them come from here, so no record repeats the stream/buffered pair by hand.
template <const auto& Spec>
struct RecordCodec {
  using Value = typename std::remove_cvref_t<decltype(Spec)>::value_type;

  static Result<Value> from_stream(Reader& r) { return decode_record(r, Spec); }
  static Result<Value> from_buffered(const BufferedValue& v) {
    return decode_record_buffered(v, Spec);
  }
  static Result<std::vector<Value>> list_from_stream(Reader& r) {
    return decode_record_list(r, Spec, Spec.struct_text);
  }
  static Result<std::vector<Value>> list_from_buffered(const BufferedValue& v) {
    return decode_list_buffered<Value>(
        v, [](const BufferedValue& e) { return decode_record_buffered(e, Spec); });
  }
  static void write(Writer& w, const Value& value) { write_record(w, Spec, value); }
  static void write_list(Writer& w, std::span<const Value> values) {
    msgpack::write_list<&RecordCodec::write>(w, values);
  }
  static std::uint64_t encoded_size(const Value& value) {
    return encoded_size_with([&](Writer& w) { write(w, value); });
  }
};

// A copy of `f` whose absent value takes `fill` (map form and short positional form).
template <class T>
constexpr Field<T> with_default(Field<T> f, void (*fill)(T&)) {
  f.fill_default = fill;
  return f;
}

// A copy of the optional member's field `f` that is left out of the map while the member is empty,
// and read as empty when its key is absent.
template <auto Member>
constexpr Field<detail::owner_t<Member>> omitted_when_absent(Field<detail::owner_t<Member>> f) {
  using T = detail::owner_t<Member>;
  f.present = [](const T& in) { return (in.*Member).has_value(); };
  f.fill_default = [](T& out) { out.*Member = std::nullopt; };
  return f;
}

// A field of a table that is only written (a view's table): the member's value by `Write`, or by
// write_value when none is given.
template <auto Member, auto Write = nullptr>
constexpr Field<detail::owner_t<Member>> written_field(std::string_view name) {
  using T = detail::owner_t<Member>;
  Field<T> f;
  f.name = name;
  if constexpr (std::is_same_v<decltype(Write), std::nullptr_t>) {
    f.write = [](Writer& w, const T& in) { write_value(w, in.*Member); };
  } else {
    f.write = [](Writer& w, const T& in) { Write(w, in.*Member); };
  }
  return f;
}

}  // namespace quillmox::protocol::msgpack
