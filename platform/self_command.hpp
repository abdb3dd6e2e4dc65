#pragma once
// The command this process was started with, kept for starting it again. The executable is
// resolved when it is recorded: after an update has renamed a new file over it, /proc/self/exe
// names the old, deleted file, while the recorded path names the new one.
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quillmox::platform {

struct SelfCommand {
  std::string executable;              // absolute
  std::vector<std::string> arguments;  // after the program name
};

// Records this process's executable (from /proc/self/exe) with `arguments`. The first record of
// the process stays; later ones change nothing.
base::Status record_self_command(std::vector<std::string> arguments);
// Records `command` as given (a probe that stands in for another program).
void record_self_command(SelfCommand command);
std::optional<SelfCommand> recorded_self_command();

// Starts the recorded command detached (see `launch_detached`), with this process's environment.
// Fails when nothing was recorded or the program cannot be started.
base::Status relaunch_self();

}  // namespace quillmox::platform
