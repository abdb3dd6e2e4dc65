/*
 * Checks a window-label glob once, then matches labels against it with fnmatch. Every nonzero
 * answer from fnmatch counts as no match, so malformed text has to be refused earlier, when the
 * pattern is compiled.
 */
#include "desktop/config/window_pattern.hpp"

#include <fnmatch.h>

namespace quillmox::desktop::config {
namespace {

bool well_formed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i == text.size()) return false;
    } else if (text[i] == '[') {
      std::size_t close = text.find(']', i + 2);  // "[]...]" holds a literal "]"
      if (close == std::string_view::npos) return false;
      // Skips the set's contents: in "[lm]ain" the closing bracket is at 3 and scanning goes on at
      // 4.
      i = close;
    }
  }
  // A NUL would end the pattern early in c_str(), and fnmatch would see a shorter one.
  return text.find('\0') == std::string_view::npos;
}

}  // namespace

base::Result<WindowPattern> WindowPattern::compile(std::string_view text) {
  if (!well_formed(text)) return base::fail("invalid window pattern " + std::string(text));
  return WindowPattern(std::string(text));
}

bool WindowPattern::matches(std::string_view label) const {
  return ::fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

}  // namespace quillmox::desktop::config
