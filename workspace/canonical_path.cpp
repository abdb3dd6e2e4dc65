/*
 * Resolves a path through the C library and returns an owned string, or errno as an error code.
 */
#include "workspace/canonical_path.hpp"

#include <stdlib.h>

#include <cerrno>
#include <memory>

namespace quillmox::workspace {

base::Result<std::string, std::error_code> canonical_path(std::string_view path) {
  const std::string text(path);
  // c_str() would end at the NUL, and realpath would resolve a shorter path than the caller gave.
  if (text.find('\0') != std::string::npos) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(text.c_str(), nullptr), &::free);
  if (!resolved) return tl::unexpected(std::error_code(errno, std::generic_category()));
  return std::string(resolved.get());
}

}  // namespace quillmox::workspace
