/*
 * Tracks open spawn scopes and owned pids in one process-wide, mutex-guarded record. A scope
 * raises the counter before the fork, own() records the pid while it is still raised, and the
 * destructor lowers it last, leaving no gap in which a new child looks unowned.
 */
#include "platform/child_reaping.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

#include "platform/process_table.hpp"

namespace quillmox::platform {
namespace {

struct OwnedChildren {
  std::mutex mutex;
  int spawns_in_progress = 0;
  std::unordered_set<pid_t> owned;
};

OwnedChildren& owned_children() {
  static auto* cell = new OwnedChildren;  // never destroyed: detached threads use it until _exit
  return *cell;
}

}  // namespace

OwnedChildSpawn::OwnedChildSpawn() {
  std::lock_guard lock(owned_children().mutex);
  ++owned_children().spawns_in_progress;
}

OwnedChildSpawn::~OwnedChildSpawn() {
  std::lock_guard lock(owned_children().mutex);
  --owned_children().spawns_in_progress;
}

void OwnedChildSpawn::own(pid_t pid) {
  std::lock_guard lock(owned_children().mutex);
  owned_children().owned.insert(pid);
}

void release_owned_child(pid_t pid) noexcept {
  std::lock_guard lock(owned_children().mutex);
  owned_children().owned.erase(pid);
}

int reap_adopted_zombies() noexcept {
  const pid_t self = ::getpid();
  // Read before the lock is taken, so entries may be stale; ownership is therefore checked
  // afterwards, under the lock.
  std::vector<ProcessEntry> table = read_process_table();
  std::lock_guard lock(owned_children().mutex);
  if (owned_children().spawns_in_progress > 0) return 0;
  int reaped = 0;
  for (const ProcessEntry& entry : table) {
    if (entry.parent != self || entry.state != 'Z') continue;
    if (owned_children().owned.count(entry.pid) != 0) continue;
    int status = 0;
    // WNOHANG keeps this from blocking with the mutex held; an entry that is already gone yields
    // -1 and isn't counted.
    if (::waitpid(entry.pid, &status, WNOHANG) == entry.pid) ++reaped;
  }
  return reaped;
}

}  // namespace quillmox::platform
