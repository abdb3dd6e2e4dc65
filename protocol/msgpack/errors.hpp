#pragma once
// The decode error texts of the wire codec. Every text is built only when a read fails; the
// words (templates, found-value descriptions, quoting, float printing) are shared by every
// message type so that all decoders fail alike.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace quillmox::protocol::msgpack {

using DecodeError = base::Error;

// What a reader met, as it is named in "invalid type" and "invalid value" texts.
struct Unexpected {
  enum class Kind : std::uint8_t {
    kUnit,           // nil: "unit value"
    kBool,           // "boolean `{}`"
    kUnsigned,       // "integer `{}`"
    kSigned,         // "integer `{}`"
    kFloat,          // "floating point `{}`"
    kString,         // "string {}" with the text quoted
    kBytes,          // "byte array"
    kSequence,       // "sequence"
    kMap,            // "map"
    kNewtypeStruct,  // an extension value: "newtype struct"
    kUnitVariant,    // a bare variant name where data is required: "unit variant"
  };
  Kind kind = Kind::kUnit;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;  // for kString; must outlive the call that formats it

  static Unexpected unit() { return {}; }
  static Unexpected of(Kind kind) {
    Unexpected u;
    u.kind = kind;
    return u;
  }
  static Unexpected of_bool(bool v) {
    Unexpected u = of(Kind::kBool);
    u.boolean = v;
    return u;
  }
  static Unexpected of_unsigned(std::uint64_t v) {
    Unexpected u = of(Kind::kUnsigned);
    u.unsigned_value = v;
    return u;
  }
  static Unexpected of_signed(std::int64_t v) {
    Unexpected u = of(Kind::kSigned);
    u.signed_value = v;
    return u;
  }
  static Unexpected of_float(double v) {
    Unexpected u = of(Kind::kFloat);
    u.float_value = v;
    return u;
  }
  static Unexpected of_string(std::string_view v) {
    Unexpected u = of(Kind::kString);
    u.text = v;
    return u;
  }
};

std::string describe(const Unexpected& met);

// "invalid type: {met}, expected {expected}"
DecodeError invalid_type(const Unexpected& met, std::string_view expected);
// "invalid value: {met}, expected {expected}"
DecodeError invalid_value(const Unexpected& met, std::string_view expected);
// "invalid length {count}, expected {expected}"
DecodeError invalid_length(std::uint64_t count, std::string_view expected);
// "missing field `{name}`" and "duplicate field `{name}`"
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
// "unknown variant `{name}`, expected {list}"; bytes that are not UTF-8 are shown with U+FFFD.
DecodeError unknown_variant(std::string_view name_bytes,
                            std::span<const std::string_view> variants);
// "array had incorrect length, expected {count}"
DecodeError length_mismatch(std::uint64_t count);
// "wrong msgpack marker {name}" for the marker byte met.
DecodeError wrong_marker(std::uint8_t marker);
// "string found to be invalid utf8: {fault}"
DecodeError invalid_utf8(const base::Utf8Error& fault);
DecodeError depth_exceeded();
// "IO error while reading marker: failed to fill whole buffer"
DecodeError marker_eof();
// "IO error while reading data: failed to fill whole buffer" (inside a length or number)
DecodeError data_eof();
// "IO error while reading data: unexpected end of file" (a payload shorter than its length)
DecodeError payload_eof();

// "variant index 0 <= i < {count}"
std::string variant_index_text(std::size_t count);
// "{struct_text} with {n} elements" ("element" for one).
std::string with_elements_text(std::string_view struct_text, std::size_t field_count);
// "{n} elements in sequence" ("element" for one): the surplus text of buffered arrays.
std::string elements_in_sequence_text(std::size_t count);
// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string variant_list_text(std::span<const std::string_view> variants);

// The marker's name as the format's reference reader spells it: `FixPos(5)`, `Str8`, `Reserved`...
std::string marker_name(std::uint8_t marker);

// Shortest decimal that reads back to the same double, never with an exponent; ".0" is appended
// when there is no "."; "NaN", "inf" and "-inf" as they are.
std::string format_float(double value);

// The text between double quotes, escaped: \" \\ \t \r \n \0, and \u{hex} for every other
// character that is not printable and for every combining (grapheme-extending) character.
std::string quote_text(std::string_view utf8_text);

}  // namespace quillmox::protocol::msgpack
