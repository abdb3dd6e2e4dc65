#pragma once
// Errors are values: a display text plus an optional chain of causes.
#include <memory>
#include <string>
#include <string_view>

namespace quillmox::base {

class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // "{strerror} (os error {n})", the form every OS failure is shown in.
  static Error from_errno(int errnum);

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  // errno of an OS error at this level, 0 otherwise.
  int os_code() const noexcept { return os_code_; }

  // Wraps this error as the cause of a new outer text.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The message followed by every cause, joined by `separator`.
  std::string full_text(std::string_view separator = ": ") const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;  // shared: errors are copied freely and never mutated
  int os_code_ = 0;
};

}  // namespace quillmox::base
