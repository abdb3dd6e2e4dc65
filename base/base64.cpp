/*
 * Converts between bytes and Base64 text for any 64-symbol alphabet, padded or not. Encoding
 * computes the exact output length first and then writes through a raw pointer, so the length
 * function and the writer must agree. Decoding maps symbols through a reverse table, handles
 * groups of four and then a short tail, and returns an error at the first thing that is not
 * canonical.
 */
#include "base/base64.hpp"

#include <array>

namespace quillmox::base {
namespace {

// Lies outside the symbol values 0 to 63, so one mask can tell it from them.
constexpr std::uint8_t kInvalid = 0xFF;

std::array<std::uint8_t, 256> decode_table(const Base64Alphabet& alphabet) {
  std::array<std::uint8_t, 256> t;
  t.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.symbols.size(); ++i) {
    t[static_cast<unsigned char>(alphabet.symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

const std::array<std::uint8_t, 256>& table_for(const Base64Alphabet& alphabet) {
  static const auto standard = decode_table(kBase64Standard);
  static const auto url = decode_table(kBase64UrlUnpadded);
  // Padding is not compared: an alphabet with the standard symbols and no padding shares this
  // table.
  if (alphabet.symbols == kBase64Standard.symbols) return standard;
  if (alphabet.symbols == kBase64UrlUnpadded.symbols) return url;
  // The returned reference holds until the same thread asks for another custom alphabet, which
  // overwrites the table.
  thread_local std::array<std::uint8_t, 256> other;
  other = decode_table(alphabet);
  return other;
}

Error invalid_symbol(std::string_view text, std::size_t offset, bool last) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  // Printable characters are shown in backquotes and other bytes as a decimal number, so a space
  // reads `byte 32`.
  std::string shown = (byte >= 0x21 && byte < 0x7F)
                          ? std::string("`") + static_cast<char>(byte) + "`"
                          : "byte " + std::to_string(byte);
  return Error(std::string(last ? "invalid last symbol " : "invalid symbol ") + shown +
               " at offset " + std::to_string(offset));
}

}  // namespace

std::size_t base64_encoded_length(std::size_t bytes, const Base64Alphabet& alphabet) {
  if (alphabet.padded) return (bytes + 2) / 3 * 4;
  // Without padding, a rest of one byte takes two symbols and a rest of two takes three: 5 bytes
  // need 4 + 3 = 7, where the padded form needs 8.
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes,
                          const Base64Alphabet& alphabet) {
  const char* sym = alphabet.symbols.data();
  const std::size_t start = out.size();
  out.resize(start + base64_encoded_length(bytes.size(), alphabet));
  char* o = out.data() + start;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, p += 3) {
    // Three bytes become four 6-bit indices. `Man` is 0x4D616E, giving 19, 22, 5 and 46, which is
    // `TWFu`.
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    o[0] = sym[v >> 18];
    o[1] = sym[(v >> 12) & 63];
    o[2] = sym[(v >> 6) & 63];
    o[3] = sym[v & 63];
    o += 4;
  }
  if (n == 0) return;
  // The missing low bits are zero, as the decoder demands. `M` alone gives 19 and 16, so `TQ` and
  // then two padding characters.
  const std::uint32_t v = std::uint32_t{p[0]} << 16 | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
  *o++ = sym[v >> 18];
  *o++ = sym[(v >> 12) & 63];
  if (n == 2) *o++ = sym[(v >> 6) & 63];
  if (alphabet.padded) {
    *o++ = '=';
    if (n == 1) *o = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes, const Base64Alphabet& alphabet) {
  std::string out;
  base64_encode_append(out, bytes, alphabet);
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                const Base64Alphabet& alphabet) {
  const auto& table = table_for(alphabet);
  std::size_t symbols = text.size();  // without padding
  if (alphabet.padded) {
    if (text.size() % 4 != 0) return fail("invalid input length " + std::to_string(text.size()));
    if (symbols > 0 && text[symbols - 1] == '=') --symbols;
    // At most two padding characters come off: `TQ==` goes from 4 to 3 to 2 symbols. In `T===` one
    // is left among the symbols and is refused there.
    if (symbols > 0 && text[symbols - 1] == '=' && symbols % 4 == 3) --symbols;
  } else if (text.size() % 4 == 1) {
    // A single symbol left over holds 6 bits, too few for a byte.
    return fail("invalid input length " + std::to_string(text.size()));
  }
  const std::size_t tail = symbols % 4;

  std::vector<std::uint8_t> out;
  // The tail is 0, 2 or 3 symbols here, and 2 or 3 of them give 1 or 2 bytes.
  out.resize(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::uint8_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint8_t a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]],
                       d = table[p[i + 3]];
    // One test covers four symbols; the inner loop runs on a hit, to find the first bad offset for
    // the error.
    if ((a | b | c | d) & 0xC0) {  // only `kInvalid` has these bits
      for (std::size_t k = i; k < i + 4; ++k) {
        if (table[p[k]] == kInvalid) return fail(invalid_symbol(text, k, false));
      }
    }
    const std::uint32_t v =
        std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  if (tail != 0) {
    std::uint32_t v = 0;
    for (std::size_t k = i; k < symbols; ++k) {
      const std::uint8_t s = table[p[k]];
      if (s == kInvalid) return fail(invalid_symbol(text, k, false));
      v = v << 6 | s;
    }
    // Two symbols hold 12 bits for one byte, and three hold 18 bits for two bytes. The surplus
    // must be zero: `TR==` would also give `M`, but its last symbol is 17, whose low four bits are
    // not zero, so it is refused.
    const std::size_t spare_bits = tail == 2 ? 4 : 2;
    if (v & ((1u << spare_bits) - 1)) return fail(invalid_symbol(text, symbols - 1, true));
    v >>= spare_bits;
    if (tail == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  // Padding characters are only where the length calls for them.
  for (std::size_t k = symbols; k < text.size(); ++k) {
    if (text[k] != '=') return fail(invalid_symbol(text, k, false));
  }
  return out;
}

}  // namespace quillmox::base
