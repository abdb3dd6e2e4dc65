#pragma once
// Environment lookups passed as values, so readers of variables can be tested with tables.
#include <functional>
#include <optional>
#include <string>

namespace quillmox::base {

// The value of one variable as raw bytes; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment.
std::optional<std::string> process_env(const std::string& name);

}  // namespace quillmox::base
