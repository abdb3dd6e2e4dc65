/*
 * Reads one MessagePack value, nested ones included, into a tree that owns its bytes, then
 * converts nodes of that tree to C++ types. A caller can thus consume a value before knowing what
 * it should be, and refuse it later without disturbing the reader. buffer_msgpack_value reads a
 * head and passes it to buffer_value_from_head, which calls back for each child. The decoders work
 * on the tree alone and fail with invalid type for a wrong kind, or invalid value for a right kind
 * whose content does not fit.
 */
#include "protocol/msgpack/buffered_value.hpp"

#include <limits>

namespace quillmox::protocol::msgpack {
namespace {

// Bits of the integer as it was sent, not as its value needs: 5 sent under 0xcd reports 16.
// Markers not listed, the single-byte integers among them, count as 8.
std::uint8_t width_of_marker(std::uint8_t m) {
  switch (m) {
    case 0xcd:
    case 0xd1: return 16;
    case 0xce:
    case 0xd2: return 32;
    case 0xcf:
    case 0xd3: return 64;
    default: return 8;
  }
}

}  // namespace

// For a caller that has already taken the head with r.next; the body must still be unread, since
// data and children are read from here.
Result<BufferedValue> buffer_value_from_head(Reader& r, const Head& h) {
  using Kind = BufferedValue::Kind;
  BufferedValue v;
  switch (h.family) {
    case Family::kNil: v.kind = Kind::kNil; break;
    case Family::kBool:
      v.kind = Kind::kBool;
      v.boolean = h.boolean;
      break;
    case Family::kUnsigned:
      v.kind = Kind::kUnsigned;
      v.width = width_of_marker(h.marker);
      v.unsigned_value = h.unsigned_value;
      break;
    case Family::kSigned:
      v.kind = Kind::kSigned;
      v.width = width_of_marker(h.marker);
      v.signed_value = h.signed_value;
      break;
    case Family::kFloat32:
      v.kind = Kind::kFloat32;
      v.float_value = h.float_value;
      break;
    case Family::kFloat64:
      v.kind = Kind::kFloat64;
      v.float_value = h.float_value;
      break;
    case Family::kString:
    case Family::kBinary: {
      QM_TRY_ASSIGN(auto data, r.read_data(h.length));
      v.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
      // check_utf8 yields an error for bad text, hence the negation. A string that is not UTF-8 is
      // kept as bytes instead of failing here; decode_string_from_buffered refuses it later.
      const bool text = h.family == Family::kString && !base::check_utf8(data);
      v.kind = text ? Kind::kString : Kind::kBytes;
      break;
    }
    case Family::kExtension: {
      // An extension goes through enter and leave as arrays and maps do, although it holds no
      // children; an error from enter refuses it before its bytes are read.
      QM_TRY(r.enter());
      QM_TRY_ASSIGN(auto data, r.read_data(h.length));
      r.leave();
      v.kind = Kind::kExtension;
      v.ext_type = h.ext_type;
      v.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
      break;
    }
    case Family::kArray:
    case Family::kMap: {
      QM_TRY(r.enter());
      // Keys and values lie flat in `items`, key first, so a map of 3 entries gives 6. The product
      // is taken in 64 bits because a length of 2^31 or more would wrap 32 bits when doubled.
      const std::uint64_t items = h.family == Family::kMap ? 2ull * h.length : h.length;
      v.kind = h.family == Family::kMap ? Kind::kMap : Kind::kArray;
      v.items.reserve(r.reserve_count(items, sizeof(BufferedValue)));
      for (std::uint64_t i = 0; i < items; ++i) {
        // Children may be containers themselves; the first one that fails abandons the whole tree.
        QM_TRY_ASSIGN(BufferedValue item, buffer_msgpack_value(r));
        v.items.push_back(std::move(item));
      }
      r.leave();
      break;
    }
  }
  return v;
}

Result<BufferedValue> buffer_msgpack_value(Reader& r) {
  Head h;
  QM_TRY(r.next(h));
  return buffer_value_from_head(r, h);
}

// Scalars and strings carry their value into the error; bytes, containers and extensions are named
// by kind alone.
Unexpected unexpected_buffered(const BufferedValue& v) {
  using Kind = BufferedValue::Kind;
  switch (v.kind) {
    case Kind::kNil: return Unexpected::unit();
    case Kind::kBool: return Unexpected::of_bool(v.boolean);
    case Kind::kUnsigned: return Unexpected::of_unsigned(v.unsigned_value);
    case Kind::kSigned: return Unexpected::of_signed(v.signed_value);
    case Kind::kFloat32:
    case Kind::kFloat64: return Unexpected::of_float(v.float_value);
    case Kind::kString: return Unexpected::of_string(v.data);
    case Kind::kBytes: return Unexpected::of(Unexpected::Kind::kBytes);
    case Kind::kArray: return Unexpected::of(Unexpected::Kind::kSequence);
    case Kind::kMap: return Unexpected::of(Unexpected::Kind::kMap);
    case Kind::kExtension: return Unexpected::of(Unexpected::Kind::kNewtypeStruct);
  }
  return Unexpected::unit();
}

// The value decides, not the width it was sent in: 200 sent in 16 bits decodes as uint8_t, 300
// gives invalid value, and a string gives invalid type.
template <class Int>
Result<Int> decode_int_from_buffered(const BufferedValue& v) {
  constexpr std::string_view kText = int_width_text<Int>();
  if (v.kind == BufferedValue::Kind::kUnsigned) {
    if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return base::fail(invalid_value(Unexpected::of_unsigned(v.unsigned_value), kText));
    }
    return static_cast<Int>(v.unsigned_value);
  }
  if (v.kind == BufferedValue::Kind::kSigned) {
    // For unsigned targets the sign is tested before the cast, where -1 would turn into 2^64 - 1
    // and pass for uint64_t.
    const bool fits =
        std::is_unsigned_v<Int>
            ? v.signed_value >= 0 &&
                  static_cast<std::uint64_t>(v.signed_value) <= std::numeric_limits<Int>::max()
            : v.signed_value >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
                  v.signed_value <= static_cast<std::int64_t>(std::numeric_limits<Int>::max());
    if (!fits) return base::fail(invalid_value(Unexpected::of_signed(v.signed_value), kText));
    return static_cast<Int>(v.signed_value);
  }
  return base::fail(invalid_type(unexpected_buffered(v), kText));
}

// The template is defined in this file, so other files can link only to the instances listed; a
// further integer type needs its own line here.
template Result<std::uint8_t> decode_int_from_buffered<std::uint8_t>(const BufferedValue&);
template Result<std::uint16_t> decode_int_from_buffered<std::uint16_t>(const BufferedValue&);
template Result<std::uint32_t> decode_int_from_buffered<std::uint32_t>(const BufferedValue&);
template Result<std::uint64_t> decode_int_from_buffered<std::uint64_t>(const BufferedValue&);
template Result<std::int16_t> decode_int_from_buffered<std::int16_t>(const BufferedValue&);
template Result<std::int32_t> decode_int_from_buffered<std::int32_t>(const BufferedValue&);
template Result<std::int64_t> decode_int_from_buffered<std::int64_t>(const BufferedValue&);

Result<bool> decode_bool_from_buffered(const BufferedValue& v) {
  if (v.kind == BufferedValue::Kind::kBool) return v.boolean;
  return base::fail(invalid_type(unexpected_buffered(v), "a boolean"));
}

Result<std::string> decode_string_from_buffered(const BufferedValue& v) {
  if (v.kind == BufferedValue::Kind::kString) return v.data;
  if (v.kind == BufferedValue::Kind::kBytes) {
    // A bin is accepted as text when it is valid UTF-8; strings that buffering turned into bytes
    // fail this same check.
    if (base::check_utf8(v.data)) {
      return base::fail(invalid_value(Unexpected::of(Unexpected::Kind::kBytes), "a string"));
    }
    return v.data;
  }
  return base::fail(invalid_type(unexpected_buffered(v), "a string"));
}

Result<std::optional<std::string>> next_buffered_map_value_as_optional_string(
    const BufferedValue& v) {
  // Nil means absent; an empty string stays present and empty.
  if (v.kind == BufferedValue::Kind::kNil) return std::optional<std::string>{};
  QM_TRY_ASSIGN(std::string text, decode_string_from_buffered(v));
  return std::optional<std::string>{std::move(text)};
}

Result<std::vector<std::string>> decode_string_list_from_buffered(const BufferedValue& v) {
  if (v.kind != BufferedValue::Kind::kArray)
    return base::fail(invalid_type(unexpected_buffered(v), "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const BufferedValue& item : v.items) {
    // One element that is no string fails the whole list, and nothing partial is returned.
    QM_TRY_ASSIGN(std::string text, decode_string_from_buffered(item));
    out.push_back(std::move(text));
  }
  return out;
}

// Takes bytes written as an array of integers, each 0 to 255; a buffered bin has kind kBytes and
// is refused as an invalid type.
Result<std::vector<std::uint8_t>> decode_bytes_from_buffered(const BufferedValue& v) {
  if (v.kind != BufferedValue::Kind::kArray)
    return base::fail(invalid_type(unexpected_buffered(v), "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.items.size());
  for (const BufferedValue& item : v.items) {
    QM_TRY_ASSIGN(std::uint8_t b, decode_int_from_buffered<std::uint8_t>(item));
    out.push_back(b);
  }
  return out;
}

Result<Identifier> identifier_from_buffered(const BufferedValue& v, std::string_view expected) {
  Identifier id;
  if (v.kind == BufferedValue::Kind::kString || v.kind == BufferedValue::Kind::kBytes) {
    // Taken as raw bytes with no UTF-8 check, so a bin names an identifier just as a string does.
    id.name = v.data;
    return id;
  }
  if (v.is_index_form()) {
    id.is_index = true;
    // Passed on at full width; the index is not compared with a table here.
    id.index = v.unsigned_value;
    return id;
  }
  return base::fail(invalid_type(unexpected_buffered(v), expected));
}

}  // namespace quillmox::protocol::msgpack
