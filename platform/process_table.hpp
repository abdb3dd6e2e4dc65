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
  char state = '?';  // 'Z' for a zombie, 'X' for a dead entry

  bool is_gone() const noexcept { return state == 'Z' || state == 'X'; }
};

// Parses one /proc/<pid>/stat text ("pid (comm) S ppid ..."; comm may hold ')' itself).
std::optional<ProcessEntry> parse_proc_stat(std::string_view text) noexcept;

// Every process visible in /proc; entries that vanish while being read are left out.
std::vector<ProcessEntry> read_process_table();

// Every process below `root` in the parent tree of `table`, zombies included.
std::vector<ProcessEntry> descendants_of(pid_t root, const std::vector<ProcessEntry>& table);

}  // namespace quillmox::platform
