#pragma once
// Session kinds: the label of every session, also used in file names.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::cli {

// A text that has passed validate_session_kind.
class SessionKind {
 public:
  const std::string& str() const noexcept { return text_; }
  friend bool operator==(const SessionKind&, const SessionKind&) = default;

 private:
  explicit SessionKind(std::string text) : text_(std::move(text)) {}
  friend base::Result<SessionKind> parse_session_kind(std::string text);

  std::string text_;
};

// A lowercase ASCII letter or digit first, at most 32 bytes, then only a-z, 0-9, "-", "." and "_".
// The error carries exactly one rule message; the checks run in that order.
base::Status validate_session_kind(std::string_view text);

// "invalid session kind `{}`" with the rule message as cause.
base::Result<SessionKind> parse_session_kind(std::string text);

}  // namespace quillmox::cli
