/*
 * Raises panics that carry a readable stack trace. capture_backtrace collects the raw frames, gets
 * names for those inside the executable from name_program_frames, puts each name into the loader's
 * text for its frame, and only then demangles it.
 */
#include "base/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/program_symbols.hpp"

namespace quillmox::base {
namespace {

// Deeper stacks lose their outermost frames, since backtrace fills the array from the innermost
// one.
constexpr int kMaxFrames = 128;

// "module(mangled+0x1f) [0x…]" with the mangled name demangled; other forms stay as they are.
std::string demangle_frame(std::string_view frame) {
  const std::size_t open = frame.find('(');
  const std::size_t plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  // A plus sign right after the bracket means that the frame has an offset but no name. With a
  // name, app(_Z3foov+0x1f) becomes app(foo()+0x1f).
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // Names that are not mangled C++ names, such as main, fail to demangle and keep their frame
  // text.
  if (status != 0 || !demangled) return std::string(frame);
  return std::string(frame.substr(0, open + 1)) + demangled.get() + std::string(frame.substr(plus));
}

// A frame of the executable as the loader writes it, "module(+0x…) [0x…]" for the functions the
// program does not export, with the function its symbol table gives (static ones included).
std::string with_program_symbol(std::string frame, const ProgramFrame& named) {
  const std::size_t open = frame.find('(');
  const std::size_t close = frame.find(')', open == std::string::npos ? 0 : open);
  if (named.symbol.empty() || open == std::string::npos || close == std::string::npos) {
    return frame;
  }
  // Holds 0x, two hex digits for each byte of an address and the terminating zero: 19 characters
  // with 64-bit addresses.
  char offset[2 + 2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(offset, sizeof offset, "0x%jx", static_cast<std::uintmax_t>(named.offset));
  // For the symbol _Z3foov at offset 0x1f, app(+0x51f) becomes app(_Z3foov+0x1f). The name is
  // still mangled, in the form demangle_frame expects.
  return frame.substr(0, open + 1) + named.symbol + "+" + offset + frame.substr(close);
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
  // backtrace_symbols returns the pointers and their strings in a single malloc block, so one free
  // releases everything. It returns null when memory runs out, and the loop then writes
  // placeholders.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  // Has one entry per frame, in the same order, so index i fits both this and the symbols.
  const std::vector<ProgramFrame> named =
      name_program_frames(std::span<void* const>(frames, count > 0 ? std::size_t(count) : 0));
  std::string text;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    if (!text.empty()) text += '\n';
    text += std::to_string(i - 1) + ": ";
    text += symbols ? demangle_frame(with_program_symbol(symbols.get()[i], named[i]))
                    : "<unknown frame>";
  }
  return text.empty() ? "0: <no frames>" : text;
}

}  // namespace quillmox::base
