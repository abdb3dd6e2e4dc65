#pragma once
// Scanning program output for text: how much is printable ASCII, and whether a whole, well-formed
// UTF-8 character starts here. The parser and the screen's text path read text the same way.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmox::terminal_screen {

inline bool is_printable_ascii(std::uint8_t b) { return b >= 0x20 && b < 0x7F; }
inline bool is_utf8_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// How many bytes from p on are printable ASCII, 16 at a time where the CPU can.
inline std::size_t printable_ascii_prefix(const std::uint8_t* p, std::size_t n) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i delete_byte = _mm_set1_epi8(0x7F);
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    // Compared as signed bytes: 0x80-0xFF are negative, so "below space" takes them too.
    const __m128i other = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, delete_byte));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(other));
    if (mask != 0) return k + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  while (k < n && is_printable_ascii(p[k])) ++k;
  return k;
}

// The length of a complete, well-formed multi-byte UTF-8 character at p, or 0.
inline std::size_t whole_utf8_char(const std::uint8_t* p, std::size_t available) {
  const std::uint8_t b = p[0];
  if (b >= 0xC2 && b <= 0xDF) return available >= 2 && is_utf8_continuation(p[1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (available < 3 || !is_utf8_continuation(p[1]) || !is_utf8_continuation(p[2])) return 0;
    if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (available < 4 || !is_utf8_continuation(p[1]) || !is_utf8_continuation(p[2]) ||
        !is_utf8_continuation(p[3]))
      return 0;
    if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// Unrolled by length: a loop over the continuation bytes costs as much as the decoding.
inline char32_t decode_whole_utf8(const std::uint8_t* p, std::size_t len) {
  const auto tail = [&](std::size_t k) { return char32_t{p[k] & 0x3Fu}; };
  if (len == 2) return (char32_t{p[0] & 0x1Fu} << 6) | tail(1);
  if (len == 3) return (char32_t{p[0] & 0x0Fu} << 12) | (tail(1) << 6) | tail(2);
  return (char32_t{p[0] & 0x07u} << 18) | (tail(1) << 12) | (tail(2) << 6) | tail(3);
}

// The len (1 to 4) bytes at p packed into a number, the first the lowest, zero above them;
// `available` bytes from p on may be read.
inline std::uint32_t packed_utf8(const std::uint8_t* p, std::size_t len, std::size_t available) {
  if constexpr (std::endian::native == std::endian::little) {
    if (available >= 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, p, sizeof word);
      return len == 4 ? word : word & ((std::uint32_t{1} << (8 * len)) - 1);
    }
  }
  std::uint32_t word = 0;
  for (std::size_t k = 0; k < len; ++k) word |= std::uint32_t{p[k]} << (8 * k);
  return word;
}

// A character taken whole: its value, its bytes as packed_utf8 gives them, and its length (0 when
// no whole, well-formed multi-byte character starts there).
struct Utf8Char {
  char32_t value = 0;
  std::uint32_t packed = 0;
  std::size_t len = 0;
};

// whole_utf8_char, decode_whole_utf8 and packed_utf8 at once. With four bytes to read, from one
// load: the lead and continuation bits are tested together, and the range tests on the value
// take the overlong forms, the surrogates and what lies above U+10FFFF out.
inline Utf8Char decode_utf8(const std::uint8_t* p, std::size_t available) {
  if constexpr (std::endian::native == std::endian::little) {
    if (available >= 4) {
      std::uint32_t w = 0;
      std::memcpy(&w, p, sizeof w);
      if ((w & 0xC0E0u) == 0x80C0u) {
        const char32_t c = ((w & 0x1Fu) << 6) | ((w >> 8) & 0x3Fu);
        return c >= 0x80 ? Utf8Char{c, w & 0xFFFFu, 2} : Utf8Char{};
      }
      if ((w & 0xC0C0F0u) == 0x8080E0u) {
        const char32_t c = ((w & 0x0Fu) << 12) | ((w >> 2) & 0xFC0u) | ((w >> 16) & 0x3Fu);
        return c >= 0x800 && c - 0xD800 >= 0x800 ? Utf8Char{c, w & 0xFFFFFFu, 3} : Utf8Char{};
      }
      if ((w & 0xC0C0C0F8u) == 0x808080F0u) {
        const char32_t c = ((w & 0x07u) << 18) | ((w << 4) & 0x3F000u) | ((w >> 10) & 0xFC0u) |
                           ((w >> 24) & 0x3Fu);
        return c - 0x10000 <= 0xFFFFF ? Utf8Char{c, w, 4} : Utf8Char{};
      }
      return {};
    }
  }
  const std::size_t len = whole_utf8_char(p, available);
  if (len == 0) return {};
  return {decode_whole_utf8(p, len), packed_utf8(p, len, available), len};
}

}  // namespace quillmox::terminal_screen
