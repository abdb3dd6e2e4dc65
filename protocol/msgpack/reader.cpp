/*
 * Decodes MessagePack in two steps: a head is read first (the marker and the length, number or ext
 * type behind it), then a function taking that head produces a value or an error. A scalar is
 * complete in its head. For a str, bin, ext, array or map the reader is left at the payload, which
 * must be consumed before the next head can be read. Code that descends into a container calls
 * enter() first and leave() after the last element, so the nesting level is shared through the
 * Reader.
 */
#include "protocol/msgpack/reader.hpp"

#include <bit>
#include <cstring>

namespace quillmox::protocol::msgpack {
namespace {

// Makes a view over the same bytes without copying or checking them, so it is valid only as long
// as they are.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// These families carry their whole value in the head, with no payload left in the stream.
bool is_scalar(Family f) {
  return f == Family::kNil || f == Family::kBool || f == Family::kUnsigned ||
         f == Family::kSigned || f == Family::kFloat32 || f == Family::kFloat64;
}

}  // namespace

// Reads a big-endian number of `width` bytes, at most 8. The length is checked before anything is
// consumed, so a short input leaves the position where it was. The bytes 01 02 give (1 << 8) | 2 =
// 258.
Result<std::uint64_t> Reader::read_be(int width) {
  if (remaining() < static_cast<std::size_t>(width)) return base::fail(data_eof());
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | input_[pos_ + static_cast<std::size_t>(i)];
  pos_ += static_cast<std::size_t>(width);
  return v;
}

Status Reader::next_slow(Head& out) {
  QM_TRY_ASSIGN(out, read_head_slow_value());
  return {};
}

// Decodes one marker and the fixed-size fields behind it. Running out before the marker is
// marker_eof, running out inside a number or length is data_eof. The lambdas below fill the shared
// `h` and return it.
Result<Head> Reader::read_head_slow_value() {
  if (pos_ >= input_.size()) return base::fail(marker_eof());
  Head h;
  const std::uint8_t m = input_[pos_++];
  h.marker = m;
  auto length_of = [&](Family family, int width) -> Result<Head> {
    QM_TRY_ASSIGN(std::uint64_t n, read_be(width));
    h.family = family;
    // Lengths are at most 4 bytes wide, so the narrowing loses nothing.
    h.length = static_cast<std::uint32_t>(n);
    return h;
  };
  auto unsigned_of = [&](int width) -> Result<Head> {
    QM_TRY_ASSIGN(std::uint64_t v, read_be(width));
    h.family = Family::kUnsigned;
    h.unsigned_value = v;
    return h;
  };
  auto signed_of = [&](int width) -> Result<Head> {
    QM_TRY_ASSIGN(std::uint64_t v, read_be(width));
    // Moves the sign bit of the narrow number to bit 63, then shifts back arithmetically to copy
    // it down. For one byte the shift is 56, so 0x80 becomes -128 and 0x7f stays 127.
    const int shift = 64 - 8 * width;
    h.family = Family::kSigned;
    h.signed_value = static_cast<std::int64_t>(v << shift) >> shift;
    return h;
  };
  // A zero `length_width` means that the marker itself fixes the length. Otherwise the length
  // comes before the type byte on the wire, so the two reads must stay in this order.
  auto ext_of = [&](int length_width, std::uint32_t fixed_length) -> Result<Head> {
    std::uint64_t n = fixed_length;
    if (length_width) {
      QM_TRY_ASSIGN(n, read_be(length_width));
    }
    QM_TRY_ASSIGN(std::uint64_t type, read_be(1));
    h.family = Family::kExtension;
    h.length = static_cast<std::uint32_t>(n);
    h.ext_type = static_cast<std::int8_t>(type);
    return h;
  };
  if (m <= 0x7f) {
    h.family = Family::kUnsigned;
    h.unsigned_value = m;
    return h;
  }
  // The negative fixints are taken out before the `<=` tests below; what passes all of them is
  // 0xc0 to 0xdf, the range that the switch covers. As an int8_t, 0xff is -1 and 0xe0 is -32.
  if (m >= 0xe0) {
    h.family = Family::kSigned;
    h.signed_value = static_cast<std::int8_t>(m);
    return h;
  }
  if (m <= 0x8f) {
    h.family = Family::kMap;
    h.length = m & 0x0fu;
    return h;
  }
  if (m <= 0x9f) {
    h.family = Family::kArray;
    h.length = m & 0x0fu;
    return h;
  }
  if (m <= 0xbf) {
    h.family = Family::kString;
    h.length = m & 0x1fu;
    return h;
  }
  switch (m) {
    case 0xc0: h.family = Family::kNil; return h;
    // 0xc1 is the one marker the format never assigns, so no head can be made from it.
    case 0xc1: return base::fail(wrong_marker(m));
    case 0xc2:
      h.family = Family::kBool;
      h.boolean = false;
      return h;
    case 0xc3:
      h.family = Family::kBool;
      h.boolean = true;
      return h;
    case 0xc4: return length_of(Family::kBinary, 1);
    case 0xc5: return length_of(Family::kBinary, 2);
    case 0xc6: return length_of(Family::kBinary, 4);
    case 0xc7: return ext_of(1, 0);
    case 0xc8: return ext_of(2, 0);
    case 0xc9: return ext_of(4, 0);
    case 0xca: {
      QM_TRY_ASSIGN(std::uint64_t bits, read_be(4));
      h.family = Family::kFloat32;
      // The bits are reinterpreted as a float first and then widened to the double field, which is
      // exact. The family still records that it was a float 32.
      h.float_value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
      return h;
    }
    case 0xcb: {
      QM_TRY_ASSIGN(std::uint64_t bits, read_be(8));
      h.family = Family::kFloat64;
      h.float_value = std::bit_cast<double>(bits);
      return h;
    }
    case 0xcc: return unsigned_of(1);
    case 0xcd: return unsigned_of(2);
    case 0xce: return unsigned_of(4);
    case 0xcf: return unsigned_of(8);
    case 0xd0: return signed_of(1);
    case 0xd1: return signed_of(2);
    case 0xd2: return signed_of(4);
    case 0xd3: return signed_of(8);
    case 0xd4: return ext_of(0, 1);
    case 0xd5: return ext_of(0, 2);
    case 0xd6: return ext_of(0, 4);
    case 0xd7: return ext_of(0, 8);
    case 0xd8: return ext_of(0, 16);
    case 0xd9: return length_of(Family::kString, 1);
    case 0xda: return length_of(Family::kString, 2);
    case 0xdb: return length_of(Family::kString, 4);
    case 0xdc: return length_of(Family::kArray, 2);
    case 0xdd: return length_of(Family::kArray, 4);
    case 0xde: return length_of(Family::kMap, 2);
    default: return length_of(Family::kMap, 4);  // 0xdf
  }
}

// The default stands for nil. Families with a payload would also land there, so refuse() deals
// with those before it calls this.
Unexpected unexpected_scalar(const Head& h) {
  switch (h.family) {
    case Family::kBool: return Unexpected::of_bool(h.boolean);
    case Family::kUnsigned: return Unexpected::of_unsigned(h.unsigned_value);
    case Family::kSigned: return Unexpected::of_signed(h.signed_value);
    case Family::kFloat32:
    case Family::kFloat64: return Unexpected::of_float(h.float_value);
    default: return Unexpected::unit();
  }
}

// Builds the error for a value of the wrong kind, looking far enough into it that a more basic
// fault wins: a str or bin cut short, a str that is not UTF-8, or a container nested too deep is
// reported instead of the type. It may therefore advance the reader, and `h` must be the head just
// read.
DecodeError refuse(Reader& r, const Head& h, std::string_view expected) {
  using Kind = Unexpected::Kind;
  switch (h.family) {
    case Family::kString: {
      auto data = r.read_data(h.length);
      if (!data) return data.error();
      if (auto fault = base::check_utf8(*data)) return invalid_utf8(*fault);
      // The view into the input is formatted within this call, so the error does not depend on the
      // input afterwards.
      return invalid_type(Unexpected::of_string(as_text(*data)), expected);
    }
    case Family::kBinary: {
      auto data = r.read_data(h.length);
      if (!data) return data.error();
      return invalid_type(Unexpected::of(Kind::kBytes), expected);
    }
    case Family::kArray:
    case Family::kMap:
    case Family::kExtension: {
      // Entering and leaving at once only tests the depth limit; the level is restored and the
      // contents stay unread.
      if (auto entered = r.enter(); !entered) return entered.error();
      r.leave();
      const Kind kind = h.family == Family::kArray ? Kind::kSequence
                        : h.family == Family::kMap ? Kind::kMap
                                                   : Kind::kNewtypeStruct;
      return invalid_type(Unexpected::of(kind), expected);
    }
    default: return invalid_type(unexpected_scalar(h), expected);
  }
}

namespace {

// In kMarker mode a value with a payload is reported by its marker alone, with nothing more read.
// Scalars of the wrong kind, such as a bool where an integer is wanted, get "invalid type" in
// either mode.
DecodeError scalar_mismatch(Reader& r, const Head& h, std::string_view expected,
                            Mismatch mismatch) {
  if (!is_scalar(h.family) && mismatch == Mismatch::kMarker) return wrong_marker(h.marker);
  return refuse(r, h, expected);
}

}  // namespace

// Accepts an integer by its value, not its encoding, so a 5 written in a signed form passes. With
// a `max` of 255, both 256 and -1 fail as "invalid value", not "invalid type".
Result<std::uint64_t> unsigned_from_head(Reader& r, const Head& h, std::uint64_t max,
                                         std::string_view text, Mismatch mismatch) {
  if (h.family == Family::kUnsigned) {
    if (h.unsigned_value > max)
      return base::fail(invalid_value(Unexpected::of_unsigned(h.unsigned_value), text));
    return h.unsigned_value;
  }
  if (h.family == Family::kSigned) {
    // The sign is tested first because the cast would turn a negative number into a huge unsigned
    // one.
    if (h.signed_value < 0 || static_cast<std::uint64_t>(h.signed_value) > max) {
      return base::fail(invalid_value(Unexpected::of_signed(h.signed_value), text));
    }
    return static_cast<std::uint64_t>(h.signed_value);
  }
  return base::fail(scalar_mismatch(r, h, text, mismatch));
}

Result<std::int64_t> signed_from_head(Reader& r, const Head& h, std::int64_t min, std::int64_t max,
                                      std::string_view text, Mismatch mismatch) {
  if (h.family == Family::kUnsigned) {
    // Compared as unsigned before the conversion, so 2^63 and above is refused instead of turning
    // negative. This needs `max` to be zero or more.
    if (h.unsigned_value > static_cast<std::uint64_t>(max)) {
      return base::fail(invalid_value(Unexpected::of_unsigned(h.unsigned_value), text));
    }
    return static_cast<std::int64_t>(h.unsigned_value);
  }
  if (h.family == Family::kSigned) {
    if (h.signed_value < min || h.signed_value > max) {
      return base::fail(invalid_value(Unexpected::of_signed(h.signed_value), text));
    }
    return h.signed_value;
  }
  return base::fail(scalar_mismatch(r, h, text, mismatch));
}

Result<bool> bool_from_head(Reader& r, const Head& h, Mismatch mismatch) {
  if (h.family == Family::kBool) return h.boolean;
  return base::fail(scalar_mismatch(r, h, "a boolean", mismatch));
}

Result<bool> read_bool(Reader& r, Mismatch mismatch) {
  Head h;
  QM_TRY(r.next(h));
  return bool_from_head(r, h, mismatch);
}

// Takes a str or a bin, and both must hold valid UTF-8. The same bad bytes fail differently by
// form: a str gives the UTF-8 error with its fault, a bin gives "invalid value: byte array,
// expected a string".
Result<std::string> string_from_head(Reader& r, const Head& h) {
  if (h.family == Family::kString) {
    QM_TRY_ASSIGN(auto data, r.read_data(h.length));
    if (auto fault = base::check_utf8(data)) return base::fail(invalid_utf8(*fault));
    return std::string(as_text(data));
  }
  if (h.family == Family::kBinary) {
    QM_TRY_ASSIGN(auto data, r.read_data(h.length));
    // check_utf8 returns the fault, so a true result means that the bytes are not valid.
    if (base::check_utf8(data)) {
      return base::fail(invalid_value(Unexpected::of(Unexpected::Kind::kBytes), "a string"));
    }
    return std::string(as_text(data));
  }
  return base::fail(refuse(r, h, "a string"));
}

Result<std::string> read_msgpack_string(Reader& r) {
  Head h;
  QM_TRY(r.next(h));
  return string_from_head(r, h);
}

// Bytes may come as a bin, copied whole, or as an array of integers that each fit in 8 bits. A str
// is refused, even though its payload is bytes too.
Result<std::vector<std::uint8_t>> bytes_from_head(Reader& r, const Head& h) {
  if (h.family == Family::kBinary) {
    QM_TRY_ASSIGN(auto data, r.read_data(h.length));
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }
  if (h.family == Family::kArray) {
    QM_TRY(r.enter());
    std::vector<std::uint8_t> out;
    out.reserve(r.reserve_count(h.length, 1));
    for (std::uint32_t i = 0; i < h.length; ++i) {
      // An element is read like every integer field: a str, bin, array, map or ext is a wrong
      // marker.
      QM_TRY_ASSIGN(std::uint8_t b, read_int<std::uint8_t>(r, Mismatch::kMarker));
      out.push_back(b);
    }
    r.leave();
    return out;
  }
  return base::fail(refuse(r, h, "a sequence"));
}

Result<std::vector<std::uint8_t>> decode_bytes_from_stream(Reader& r) {
  Head h;
  QM_TRY(r.next(h));
  return bytes_from_head(r, h);
}

// Elements follow the rule of read_msgpack_string, so a bin with valid UTF-8 counts as text. The
// first bad element fails the whole list, and an empty array gives an empty list.
Result<std::vector<std::string>> decode_string_list_from_stream(Reader& r) {
  Head h;
  QM_TRY(r.next(h));
  if (h.family != Family::kArray) return base::fail(refuse(r, h, "a sequence"));
  QM_TRY(r.enter());
  std::vector<std::string> out;
  out.reserve(r.reserve_count(h.length, sizeof(std::string)));
  for (std::uint32_t i = 0; i < h.length; ++i) {
    QM_TRY_ASSIGN(std::string text, read_msgpack_string(r));
    out.push_back(std::move(text));
  }
  r.leave();
  return out;
}

// Only nil passes. Anything else is named by its marker without reading its payload, so an empty
// map gives "wrong msgpack marker FixMap(0)".
Status read_unit_content(Reader& r) {
  Head h;
  QM_TRY(r.next(h));
  if (h.family != Family::kNil) return base::fail(wrong_marker(h.marker));
  return {};
}

// Steps over the payload that belongs to `h`, calling itself through skip_msgpack_value for nested
// items. Scalars need no work, as their head was the whole value. Text is skipped without a UTF-8
// check, but truncated data, the reserved marker and too deep nesting still fail.
Status skip_value_from_head(Reader& r, const Head& h) {
  switch (h.family) {
    case Family::kString:
    case Family::kBinary: QM_TRY(r.read_data(h.length)); return {};
    case Family::kExtension:
      // An extension takes a nesting level although it holds no nested values, as it does in
      // refuse().
      QM_TRY(r.enter());
      QM_TRY(r.read_data(h.length));
      r.leave();
      return {};
    case Family::kArray:
    case Family::kMap: {
      QM_TRY(r.enter());
      // A map holds a key and a value per entry, and its length can be near 2^32, so the doubling
      // is done in 64 bits to avoid wrapping.
      const std::uint64_t items = h.family == Family::kMap ? 2ull * h.length : h.length;
      for (std::uint64_t i = 0; i < items; ++i) QM_TRY(skip_msgpack_value(r));
      r.leave();
      return {};
    }
    default: return {};
  }
}

Status skip_msgpack_value(Reader& r) {
  Head h;
  QM_TRY(r.next(h));
  return skip_value_from_head(r, h);
}

// An index must come in an unsigned form: a signed one is refused even when it is not negative,
// unlike in unsigned_from_head.
Result<Identifier> identifier_from_head(Reader& r, const Head& h, std::string_view expected) {
  Identifier id;
  switch (h.family) {
    case Family::kUnsigned:
      id.is_index = true;
      id.index = h.unsigned_value;
      return id;
    case Family::kString:
    case Family::kBinary: {
      QM_TRY_ASSIGN(auto data, r.read_data(h.length));
      id.name = as_text(data);
      // The name is not checked for UTF-8 here. This flag lets the code that looks it up choose
      // between the UTF-8 error and the unknown-name error.
      id.name_from_str = h.family == Family::kString;
      return id;
    }
    default: return base::fail(refuse(r, h, expected));
  }
}

}  // namespace quillmox::protocol::msgpack
