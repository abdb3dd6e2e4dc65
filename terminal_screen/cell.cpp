/*
 * Adds one character to a cell's text, after a space if the cell is empty, and keeps its flag
 * bits.
 */
#include "terminal_screen/cell.hpp"

namespace quillmox::terminal_screen {

void Cell::append(char32_t c) {
  std::uint8_t used = content_len();
  if (used >= append_limit) return;
  if (used == 0) contents[used++] = ' ';
  used = static_cast<std::uint8_t>(used + encode_utf8(c, contents.data() + used));
  len = static_cast<std::uint8_t>((len & ~len_mask) | used);
}

}  // namespace quillmox::terminal_screen
