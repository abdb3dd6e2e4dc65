/*
 * Finds where terminal escape sequences end. The two free scans look at one buffer and return npos
 * when the end is not in it, while OversizeSequence keeps its state between chunks, so an end
 * split across two chunks is still found.
 */
#include "relay_child/common/escape_scan.hpp"

namespace quillmox::relay_child {

std::size_t find_csi_final(std::string_view data, std::size_t from) {
  for (std::size_t i = from; i < data.size(); ++i)
    if (is_csi_final(data[i])) return i;
  return std::string_view::npos;
}

std::size_t find_string_end(std::string_view data, std::size_t from, bool& trailing_esc) {
  trailing_esc = false;
  for (std::size_t i = from; i < data.size(); ++i) {
    if (data[i] == kBel) return i;
    if (data[i] != kEsc) continue;
    if (i + 1 == data.size()) {
      trailing_esc = true;
      return std::string_view::npos;
    }
    // Only one byte is stepped over after an ESC that does not match, so in ESC ESC "\" the second
    // ESC still ends the string.
    if (data[i + 1] == '\\') return i + 1;
  }
  return std::string_view::npos;
}

std::size_t OversizeSequence::consume(std::string_view chunk) {
  std::size_t i = 0;
  while (kind_ != Kind::kNone && i < chunk.size()) {
    const char c = chunk[i];
    switch (kind_) {
      case Kind::kCsi:
        if (is_csi_final(c)) kind_ = Kind::kNone;
        ++i;
        break;
      case Kind::kStringAfterEsc:
        if (c == '\\') {
          kind_ = Kind::kNone;
          ++i;
        } else {
          kind_ = Kind::kString;  // not ST: this byte is content and is looked at again
        }
        break;
      default:
        if (c == kBel) kind_ = Kind::kNone;
        if (c == kEsc) kind_ = Kind::kStringAfterEsc;
        ++i;
        break;
    }
  }
  return i;
}

}  // namespace quillmox::relay_child
