#pragma once
// The file and line of a call, as a default argument gives them. std::source_location needs a
// builtin that clang 14 lacks with this standard library; these two builtins both compilers have.
#include <cstdint>

namespace quillmox::base {

struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;

  // As a default argument: the location of the call that uses it.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint32_t line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
};

}  // namespace quillmox::base
