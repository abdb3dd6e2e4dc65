#include "terminal_screen/char_width.hpp"

#include <unicode/uchar.h>

namespace quillmox::terminal_screen {
namespace {

// ICU rather than a finished width table: the width is defined by these properties, which ICU
// exposes directly.
int width_from_properties(char32_t c) {
  if (c < 0x7F) return 1;
  const auto cp = static_cast<UChar32>(c);
  // Zero width first: a combining mark that is also East Asian Wide (U+3099, the combining
  // voiced sound mark of decomposed kana) joins its base instead of taking two columns.
  if ((c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) return 0;
  const auto category = static_cast<UCharCategory>(u_charType(cp));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK) return 0;
  if (category == U_FORMAT_CHAR && c != 0xAD) return 0;
  const auto eaw = static_cast<UEastAsianWidth>(u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH));
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  return 1;
}

}  // namespace

WidthTable::WidthTable() {
  for (char32_t c = 0; c < kEnd; ++c)
    packed_[c / 4] |= static_cast<std::uint8_t>(width_from_properties(c) << (c % 4 * 2));
}

int char_width(char32_t c) {
  if (c < 0x7F) return 1;
  if (c < WidthTable::kEnd) return width_table().width(c);
  if (c > 0x10FFFF) return 1;
  return width_from_properties(c);
}

}  // namespace quillmox::terminal_screen
