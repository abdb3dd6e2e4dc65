#pragma once
// A MessagePack value read whole into memory, for the places where a value must be read before
// the reader knows what it is (the content of a tagged value that arrives before its tag, the
// elements of a lenient list). It keeps what the buffered readers tell apart: each integer's
// encoded width class, float 32 apart from float 64, and a str that is not valid UTF-8 as bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack/reader.hpp"

namespace quillmox::protocol::msgpack {

struct BufferedValue {
  enum class Kind : std::uint8_t {
    kNil,
    kBool,
    kUnsigned,
    kSigned,
    kFloat32,
    kFloat64,
    kString,
    kBytes,
    kArray,
    kMap,
    kExtension,
  };
  Kind kind = Kind::kNil;
  // Integers: 8 for a fixint or a one-byte form, then 16, 32 or 64 by the form written.
  std::uint8_t width = 0;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;  // a float 32 widened
  std::int8_t ext_type = 0;
  std::string data;  // string text, bytes (a bin, or a str that is not UTF-8), ext data
  std::vector<BufferedValue> items;  // array elements; map entries as key, value, key, value...

  std::size_t map_size() const noexcept { return items.size() / 2; }
  const BufferedValue& map_key(std::size_t i) const { return items[2 * i]; }
  const BufferedValue& map_value(std::size_t i) const { return items[2 * i + 1]; }
  // An unsigned integer that the buffered identifiers take as an index: a fixint, uint 8 or
  // uint 64.
  bool is_index_form() const noexcept {
    return kind == Kind::kUnsigned && (width == 8 || width == 64);
  }

  friend bool operator==(const BufferedValue&, const BufferedValue&) = default;
};

// Reads one complete value of any kind (nested ones within the nesting limit); fails only on input
// cut short, the reserved marker or the depth limit.
Result<BufferedValue> buffer_value_from_head(Reader& r, const Head& head);
Result<BufferedValue> buffer_msgpack_value(Reader& r);

// What a buffered value is named as when refused (integers of every width alike, bytes as
// "byte array", an extension as "newtype struct").
Unexpected unexpected_buffered(const BufferedValue& v);

// Scalar readers over a buffered value; every refusal is "invalid type" (no marker errors here).
template <class Int>
Result<Int> decode_int_from_buffered(const BufferedValue& v);
extern template Result<std::uint8_t> decode_int_from_buffered<std::uint8_t>(const BufferedValue&);
extern template Result<std::uint16_t> decode_int_from_buffered<std::uint16_t>(const BufferedValue&);
extern template Result<std::uint32_t> decode_int_from_buffered<std::uint32_t>(const BufferedValue&);
extern template Result<std::uint64_t> decode_int_from_buffered<std::uint64_t>(const BufferedValue&);
extern template Result<std::int16_t> decode_int_from_buffered<std::int16_t>(const BufferedValue&);
extern template Result<std::int32_t> decode_int_from_buffered<std::int32_t>(const BufferedValue&);
extern template Result<std::int64_t> decode_int_from_buffered<std::int64_t>(const BufferedValue&);
inline Result<std::uint8_t> decode_u8_from_buffered(const BufferedValue& v) {
  return decode_int_from_buffered<std::uint8_t>(v);
}
inline Result<std::uint16_t> decode_u16_from_buffered(const BufferedValue& v) {
  return decode_int_from_buffered<std::uint16_t>(v);
}
inline Result<std::uint32_t> decode_u32_from_buffered(const BufferedValue& v) {
  return decode_int_from_buffered<std::uint32_t>(v);
}
inline Result<std::uint64_t> decode_u64_from_buffered(const BufferedValue& v) {
  return decode_int_from_buffered<std::uint64_t>(v);
}
inline Result<std::int32_t> decode_i32_from_buffered(const BufferedValue& v) {
  return decode_int_from_buffered<std::int32_t>(v);
}

Result<bool> decode_bool_from_buffered(const BufferedValue& v);
// A string, or bytes holding valid UTF-8 ("invalid value: byte array, expected a string" else).
Result<std::string> decode_string_from_buffered(const BufferedValue& v);

// An optional text: nil is absent, anything else goes through decode_string_from_buffered.
Result<std::optional<std::string>> next_buffered_map_value_as_optional_string(
    const BufferedValue& v);
// A list of texts: an array only, each element through decode_string_from_buffered.
Result<std::vector<std::string>> decode_string_list_from_buffered(const BufferedValue& v);

// The buffered twin of decode_bytes_from_stream: an array of integers 0 to 255 only; bytes (a bin,
// or a str that was not UTF-8) and every other kind are refused against "a sequence".
Result<std::vector<std::uint8_t>> decode_bytes_from_buffered(const BufferedValue& v);

// A field or variant identifier from a buffered key: a string or bytes name, or an index given as
// a fixint, uint 8 or uint 64; anything else (uint 16 and uint 32 included) is refused with
// `expected`.
Result<Identifier> identifier_from_buffered(const BufferedValue& v, std::string_view expected);

}  // namespace quillmox::protocol::msgpack
