#pragma once
// A snapshot of the system's processes read from /proc: id, parent id and state letter.
#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace quillmox::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';   // 'Z' for a zombie, 'X' for a dead entry
  pid_t group = 0;    // 0 when the text stops before it
  pid_t session = 0;  // 0 when the text stops before it

  bool is_gone() const noexcept { return state == 'Z' || state == 'X'; }
};

// Parses one /proc/<pid>/stat text ("pid (comm) S ppid ..."; comm may hold ')' itself).
std::optional<ProcessEntry> parse_proc_stat(std::string_view text) noexcept;

// Every process visible in /proc; entries that vanish while being read are left out.
std::vector<ProcessEntry> read_process_table();

// SIGKILL to every process group of the session `session` (each process whose session id it
// is), looked for again until a look finds none alive, so one that forks meanwhile is caught by the
// next look. Background jobs of a shell live in groups of their own inside its session; killing
// the leader's group alone leaves them running. Call it while the leader is alive or not yet
// reaped: then no stranger can hold the id. Nothing for this process's own session or ids below 2.
void kill_session(pid_t session);

// SIGKILL to every living process below `root` in the parent tree (not `root` itself), looked for
// again until none is left, since one can fork while its siblings are being killed. Descendants
// may lead sessions and groups of their own, so the tree, not a group, finds them; orphans stay in
// it when `root` is a child subreaper. Call it while `root` is alive or not yet reaped.
void kill_process_tree(pid_t root);

// Every process below `root` in the parent tree of `table`, zombies included.
std::vector<ProcessEntry> descendants_of(pid_t root, const std::vector<ProcessEntry>& table);

}  // namespace quillmox::platform
