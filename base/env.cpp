/*
 * Copies a variable's value out of the environment, keeping an empty one distinct from unset.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace quillmox::base {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace quillmox::base
