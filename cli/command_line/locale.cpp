/*
 * Decides between Chinese and English from the environment: the first usable locale variable is
 * tested for a zh prefix.
 */
#include "cli/command_line/locale.hpp"

#include "base/utf8.hpp"

namespace quillmox::cli {
namespace {

// Unlike std::tolower, this does not depend on the C locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_chinese_locale_value(const std::optional<std::string>& value) {
  if (!value || value->size() < 2) return false;
  return ascii_lower((*value)[0]) == 'z' && ascii_lower((*value)[1]) == 'h';
}

bool locale_is_chinese(const base::EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty() || !base::is_valid_utf8(*value)) continue;
    // LC_ALL=en_US with LANG=zh_CN is English: a usable LC_ALL ends the search even when it is not
    // Chinese.
    return is_chinese_locale_value(value);
  }
  return false;
}

}  // namespace quillmox::cli
