#pragma once
// Reaping of adopted orphans in a child-subreaper process, without taking the exit status of a
// child that its own spawner waits for by pid.
//
// A spawn layer that waits for its child by pid wraps the fork in an `OwnedChildSpawn` and calls
// `own(pid)` in the parent before the scope ends; after its own waitpid it calls
// `release_owned_child`. The reaper takes nothing while a spawn is in progress and never takes an
// owned pid, so the owner's waitpid always finds its child.
#include <sys/types.h>

namespace quillmox::platform {

class OwnedChildSpawn {
 public:
  OwnedChildSpawn();
  ~OwnedChildSpawn();
  OwnedChildSpawn(const OwnedChildSpawn&) = delete;
  OwnedChildSpawn& operator=(const OwnedChildSpawn&) = delete;

  // Leaves `pid` to its owner until `release_owned_child(pid)`.
  void own(pid_t pid);
};

void release_owned_child(pid_t pid) noexcept;

// One pass: reaps every zombie child of this process that no spawn layer owns. Returns how many.
// Only a child subreaper needs it (the parent watcher runs it, platform/watchdog.hpp).
int reap_adopted_zombies() noexcept;

}  // namespace quillmox::platform
