#include "base/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace quillmox::base {
namespace {

constexpr int kMaxFrames = 128;

// "module(mangled+0x1f) [0x…]" with the mangled name demangled; other forms stay as they are.
std::string demangle_frame(std::string_view frame) {
  const std::size_t open = frame.find('(');
  const std::size_t plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !demangled) return std::string(frame);
  return std::string(frame.substr(0, open + 1)) + demangled.get() + std::string(frame.substr(plus));
}

}  // namespace

Panic::Panic(std::string message, std::string file, std::uint32_t line, std::string backtrace)
    : message_(std::move(message)),
      file_(std::move(file)),
      line_(line),
      backtrace_(std::move(backtrace)) {}

Panic Panic::as_reported() const {
  Panic copy = *this;
  copy.reported_ = true;
  return copy;
}

void panic(std::string message, SourceLocation where) {
  throw Panic(std::move(message), where.file, where.line, capture_backtrace());
}

std::string capture_backtrace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string text;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    if (!text.empty()) text += '\n';
    text += std::to_string(i - 1) + ": ";
    text += symbols ? demangle_frame(symbols.get()[i]) : "<unknown frame>";
  }
  return text.empty() ? "0: <no frames>" : text;
}

}  // namespace quillmox::base
