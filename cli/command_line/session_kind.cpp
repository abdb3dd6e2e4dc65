#include "cli/command_line/session_kind.hpp"

#include <algorithm>

namespace quillmox::cli {
namespace {

constexpr std::size_t kMaxSessionKindBytes = 32;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_later_kind_char(char c) { return is_lower_or_digit(c) || c == '-' || c == '.' || c == '_'; }

}  // namespace

// Every accepted character is ASCII, so checking bytes decides exactly as checking whole
// characters: any byte of a multi-byte character fails the same test.
base::Status validate_session_kind(std::string_view text) {
  if (text.empty()) return base::fail("session kind cannot be empty");
  if (!is_lower_or_digit(text.front())) {
    return base::fail("session kind must start with a lowercase letter or digit");
  }
  if (text.size() > kMaxSessionKindBytes)
    return base::fail("session kind must be at most 32 bytes");
  if (!std::all_of(text.begin() + 1, text.end(), is_later_kind_char)) {
    return base::fail("session kind contains unsupported characters");
  }
  return {};
}

base::Result<SessionKind> parse_session_kind(std::string text) {
  if (base::Status valid = validate_session_kind(text); !valid) {
    return base::fail("invalid session kind `" + text + "`", std::move(valid).error());
  }
  return SessionKind(std::move(text));
}

}  // namespace quillmox::cli
