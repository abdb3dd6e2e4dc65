/*
 * Builds the texts of decode errors from small pieces. A reader records what it met in an
 * Unexpected, describe() puts that into words, and the invalid_type and invalid_value builders
 * join it to the expected text. Names are put in backquotes, while string values go through
 * quote_text(), which escapes what would not show. The functions keep no state and return owned
 * strings, so the views passed in need to live only for the call.
 */
#include "protocol/msgpack/errors.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>

#include "base/error_texts.hpp"

namespace quillmox::protocol::msgpack {
namespace {

std::string backquoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

// Printable as the reference formatter decides: not a control, format, surrogate, private-use,
// unassigned or separator character (the plain space excepted).
bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    default: return true;
  }
}

}  // namespace

// Walks the text one code point at a time; decode_utf8_at moves `pos` past the character it
// returns, so `start` to `pos` spans its original bytes. Expects valid UTF-8, which callers check
// before they build a string Unexpected from input.
std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = base::decode_utf8_at(text, pos);
    // The `continue` in these cases goes on with the while loop, skipping the general escaping
    // below.
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
      append_hex_escape(out, c);
    } else if (is_printable(c)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_hex_escape(out, c);
    }
  }
  out += '"';
  return out;
}

// NaN and the infinities are handled first, so float_text receives finite values only.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return base::float_text(value);
}

// Integers print alike whether they came signed or unsigned. A float 32 was widened when read, so
// it prints with the digits of the double: 0.1 sent as a float 32 shows as 0.10000000149011612.
std::string describe(const Unexpected& met) {
  using Kind = Unexpected::Kind;
  switch (met.kind) {
    case Kind::kUnit: return "unit value";
    case Kind::kBool: return met.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kUnsigned:
      return backquoted(std::to_string(met.unsigned_value)).insert(0, "integer ");
    case Kind::kSigned: return backquoted(std::to_string(met.signed_value)).insert(0, "integer ");
    case Kind::kFloat:
      return backquoted(format_float(met.float_value)).insert(0, "floating point ");
    case Kind::kString: return "string " + quote_text(met.text);
    case Kind::kBytes: return "byte array";
    case Kind::kSequence: return "sequence";
    case Kind::kMap: return "map";
    case Kind::kNewtypeStruct: return "newtype struct";
    case Kind::kUnitVariant: return "unit variant";
  }
  // Reached only if `kind` holds a value outside the enumeration; the switch has no default, so a
  // compiler can warn when a new kind is left out.
  return "unit value";
}

DecodeError invalid_type(const Unexpected& met, std::string_view expected) {
  return DecodeError("invalid type: " + describe(met) + ", expected " + std::string(expected));
}

DecodeError invalid_value(const Unexpected& met, std::string_view expected) {
  return DecodeError("invalid value: " + describe(met) + ", expected " + std::string(expected));
}

DecodeError invalid_length(std::uint64_t count, std::string_view expected) {
  return DecodeError("invalid length " + std::to_string(count) + ", expected " +
                     std::string(expected));
}

DecodeError missing_field(std::string_view name) {
  return DecodeError("missing field " + backquoted(name));
}

DecodeError duplicate_field(std::string_view name) {
  return DecodeError("duplicate field " + backquoted(name));
}

// An enumeration without variants gets its own sentence, as there would be no names to list.
std::string variant_list_text(std::span<const std::string_view> variants) {
  if (variants.empty()) return "there are no variants";
  return base::expected_names(variants);
}

// The name may be raw bytes from a bin, so it is converted lossily to keep the error text valid
// UTF-8.
DecodeError unknown_variant(std::string_view name_bytes,
                            std::span<const std::string_view> variants) {
  return DecodeError("unknown variant " + backquoted(base::utf8_lossy(name_bytes)) + ", expected " +
                     variant_list_text(variants));
}

DecodeError length_mismatch(std::uint64_t count) {
  return DecodeError("array had incorrect length, expected " + std::to_string(count));
}

// The tests run upward through the fix ranges, each relying on the one before, and the low bits
// left by the mask are the value or length: 0x85 is FixMap(5) and 0xa5 is FixStr(5). The cast to
// int8_t makes 0xe0 read as FixNeg(-32).
std::string marker_name(std::uint8_t m) {
  auto with = [](const char* name, long n) {
    return std::string(name) + "(" + std::to_string(n) + ")";
  };
  if (m <= 0x7f) return with("FixPos", m);
  if (m <= 0x8f) return with("FixMap", m & 0x0f);
  if (m <= 0x9f) return with("FixArray", m & 0x0f);
  if (m <= 0xbf) return with("FixStr", m & 0x1f);
  if (m >= 0xe0) return with("FixNeg", static_cast<std::int8_t>(m));
  // Indexed by marker minus 0xc0, so the order must follow the marker bytes exactly. The tests
  // above leave 0xc0 to 0xdf, which matches the 32 entries; 0xd9 gives index 25, Str8.
  static constexpr const char* kNames[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  return kNames[m - 0xc0];
}

DecodeError wrong_marker(std::uint8_t marker) {
  return DecodeError("wrong msgpack marker " + marker_name(marker));
}

DecodeError invalid_utf8(const base::Utf8Error& fault) {
  return DecodeError("string found to be invalid utf8: " + fault.text());
}

DecodeError depth_exceeded() { return DecodeError("depth limit exceeded"); }
DecodeError marker_eof() {
  return DecodeError("IO error while reading marker: failed to fill whole buffer");
}
DecodeError data_eof() {
  return DecodeError("IO error while reading data: failed to fill whole buffer");
}
DecodeError payload_eof() {
  return DecodeError("IO error while reading data: unexpected end of file");
}

std::string variant_index_text(std::size_t count) {
  return "variant index 0 <= i < " + std::to_string(count);
}

// Only a count of exactly 1 takes the singular, so zero reads "with 0 elements".
std::string with_elements_text(std::string_view struct_text, std::size_t field_count) {
  return std::string(struct_text) + " with " + std::to_string(field_count) +
         (field_count == 1 ? " element" : " elements");
}

std::string elements_in_sequence_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace quillmox::protocol::msgpack
