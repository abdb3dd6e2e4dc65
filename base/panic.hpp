#pragma once
// Panics: failures a thread cannot go on from. A panic is an exception that only top-level
// handlers catch (platform/panic.hpp reports it through the process's panic hook and ends the
// thread, task or process). It carries where it was raised and the stack at that point.
#include <cstdint>
#include <exception>
#include <string>

#include "base/source_location.hpp"

namespace quillmox::base {

class Panic : public std::exception {
 public:
  Panic(std::string message, std::string file, std::uint32_t line, std::string backtrace);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::string& file() const noexcept { return file_; }
  std::uint32_t line() const noexcept { return line_; }
  const std::string& backtrace() const noexcept { return backtrace_; }

  // Set once a handler has reported it and passed it on, so that the next handler up ends its
  // own thread or task without a second report.
  bool reported() const noexcept { return reported_; }
  Panic as_reported() const;

 private:
  std::string message_;
  std::string file_;
  std::uint32_t line_ = 0;
  std::string backtrace_;
  bool reported_ = false;
};

// Throws a `Panic` with `message`, the caller's location and the current stack.
[[noreturn]] void panic(std::string message, SourceLocation where = SourceLocation::current());

// The calling thread's stack as text, innermost frame first, one demangled frame per line
// ("{n}: {frame}"), with no final line feed and at least one line.
std::string capture_backtrace();

}  // namespace quillmox::base
