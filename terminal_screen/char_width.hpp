#pragma once
// Display width of a character in terminal columns, from its Unicode properties.
#include <array>
#include <cstdint>

namespace quillmox::terminal_screen {

// General category Mn, Me, Cf (except U+00AD) and the conjoining jamo U+1160-U+11FF and
// U+D7B0-U+D7FF: 0. Otherwise East_Asian_Width W or F: 2. Everything else, and all of ASCII: 1.
// The zero-width rule comes first, so the few wide combining marks (U+302A-U+302D, U+3099,
// U+309A, U+16FE4) join their base character.
int char_width(char32_t c);

// The widths of the Basic Multilingual Plane and the next one (emoji among much else), two bits
// per character, built once: a text loop takes the table once and looks its characters up inline.
class WidthTable {
 public:
  static constexpr char32_t kEnd = 0x20000;
  WidthTable();
  // char_width of any character.
  int width(char32_t c) const {
    return c < kEnd ? (packed_[c / 4] >> (c % 4 * 2)) & 3 : char_width(c);
  }

 private:
  std::array<std::uint8_t, kEnd / 4> packed_{};
};

// Inline, so a caller's test that the table was built is a byte test, not a call.
inline const WidthTable& width_table() {
  static const WidthTable table;
  return table;
}

}  // namespace quillmox::terminal_screen
