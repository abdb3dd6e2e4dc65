#pragma once
// The fork and exec behind both spawns. Every descriptor of the caller is close-on-exec, the fork
// runs on the spawner thread inside an `OwnedChildSpawn`, and between fork and exec the child
// makes only async-signal-safe calls; a failed step comes back with its errno through a
// close-on-exec pipe.
#include <csignal>

#include "platform/child_command.hpp"
#include "platform/child_process.hpp"

namespace quillmox::platform::detail {

struct ChildLaunch {
  // What becomes the child's standard input, output and error (dup2 onto 0, 1, 2).
  int streams[3] = {-1, -1, -1};
  // Made the controlling terminal after setsid; -1 for none.
  int controlling_terminal = -1;
  // setsid: no controlling terminal, and the child leads a process group killed as a whole.
  bool new_session = true;
  // The parent-death hook: `parent_death_signal` when this process ends.
  bool die_with_parent = true;
  int parent_death_signal = SIGKILL;
};

// Searches the program on the child's PATH (default "/bin:/usr/bin"), then forks and execs.
ChildResult<PtyChild> launch_child(const ChildCommand& command, const ChildLaunch& launch);

}  // namespace quillmox::platform::detail
