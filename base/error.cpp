/*
 * Builds error chains as values: wrapping an error puts it behind a shared cause, so copying a
 * chain afterwards shares its links.
 */
#include "base/error.hpp"

#include <cstring>

namespace quillmox::base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::from_errno(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  // ENOENT on Linux gives `No such file or directory (os error 2)`.
  Error error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
  error.os_code_ = errnum;
  return error;
}

// The new outer error has os_code 0; the errno stays with the cause.
Error Error::context(std::string outer) const& { return Error(std::move(outer), *this); }

Error Error::context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

std::string Error::full_text(std::string_view separator) const {
  std::string text = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    text.append(separator);
    text.append(c->message_);
  }
  return text;
}

bool operator==(const Error& a, const Error& b) {
  if (a.message_ != b.message_ || a.os_code_ != b.os_code_) return false;
  // Causes are compared by content, not by pointer, so separately built chains can be equal.
  if (!a.cause_ || !b.cause_) return !a.cause_ && !b.cause_;
  return *a.cause_ == *b.cause_;
}

}  // namespace quillmox::base
