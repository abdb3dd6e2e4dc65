#pragma once
// A window-label glob ("*", "?" and bracket sets, as fnmatch reads them), checked once when it is
// compiled so that matching cannot fail.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::desktop::config {

class WindowPattern {
 public:
  // Fails with "invalid window pattern {text}" for an unclosed bracket set or a trailing "\".
  static base::Result<WindowPattern> compile(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const noexcept { return text_; }

 private:
  explicit WindowPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace quillmox::desktop::config
