#pragma once
// The language of the command-line side: Chinese or English.
#include <optional>
#include <string>

#include "base/env.hpp"

namespace quillmox::cli {

// True when the value is at least two bytes and begins with "zh" in any ASCII letter case.
bool is_chinese_locale_value(const std::optional<std::string>& value);

// The first of LC_ALL, LC_MESSAGES and LANG that is set, non-empty and valid UTF-8 decides;
// with none, English. Reads the environment on every call.
bool locale_is_chinese(const base::EnvLookup& env = base::process_env);

}  // namespace quillmox::cli
