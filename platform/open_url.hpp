#pragma once
// Opening an address in the user's browser through the desktop's opener program.
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/environment.hpp"

namespace quillmox::platform {

// Starts `program` (looked up on PATH) with `args` as its argv, without a shell, so no character
// of an argument is command syntax. Its standard streams are /dev/null and it leads a session of
// its own with no parent-death signal, so what it starts outlives us. It is not awaited: a
// detached thread reaps it. Fails with the system's text when it cannot be started. It gets
// `environment`, or this process's environment when none is given.
base::Status launch_detached(const std::string& program, const std::vector<std::string>& args,
                             const std::optional<Environment>& environment = std::nullopt);

// `xdg-open URL`, launched as above, without the desktop host variables.
base::Status open_url(const std::string& url);

}  // namespace quillmox::platform
