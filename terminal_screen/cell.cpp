#include "terminal_screen/cell.hpp"

namespace quillmox::terminal_screen {
namespace {

// Encodes a scalar value into `out`, returning the byte count (1 to 4).
std::uint8_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

void Cell::set(char32_t c, bool wide, const TextAttrs& pen) {
  len = encode_utf8(c, contents.data());
  set_wide(wide);
  attrs = pen;
}

void Cell::append(char32_t c) {
  std::uint8_t used = content_len();
  if (used >= append_limit) return;
  if (used == 0) contents[used++] = ' ';
  used = static_cast<std::uint8_t>(used + encode_utf8(c, contents.data() + used));
  len = static_cast<std::uint8_t>((len & ~len_mask) | used);
}

}  // namespace quillmox::terminal_screen
