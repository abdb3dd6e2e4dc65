#pragma once
// The shell a session runs when none is named.
#include <string>

#include "base/env.hpp"

namespace quillmox::platform {

// $SHELL when it is set, valid UTF-8 and absolute; otherwise /bin/sh. It takes no arguments.
std::string default_shell(const base::EnvLookup& env = base::process_env);

}  // namespace quillmox::platform
