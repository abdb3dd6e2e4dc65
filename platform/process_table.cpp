/*
 * Turns /proc into a list of processes and ends groups of them by looking at it repeatedly. Both
 * kill functions take a fresh table for each look, pick their targets (one by session id, the
 * other by following parent links), send SIGKILL, and stop when a look finds no living target or
 * the bound on looks is reached. No state is kept between calls. Nothing here reaps, so killed
 * processes may stay listed as zombies, which count as gone.
 */
#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <string>
#include <unordered_map>

#include "base/decimal.hpp"

namespace quillmox::platform {
namespace {

using base::parse_decimal;

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

// For "7 (a) b) S 3 7 9" the first " (" ends the pid and the last ") " ends the name, so the rest
// is "S 3 7 9": state S, parent 3, group 7, session 9.
std::optional<ProcessEntry> parse_proc_stat(std::string_view text) noexcept {
  std::size_t open = text.find(" (");
  std::size_t close = text.rfind(") ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  auto pid = parse_decimal<pid_t>(text.substr(0, open));
  std::string_view rest = text.substr(close + 2);  // "S ppid ..."
  if (!pid || rest.size() < 3 || rest[1] != ' ') return std::nullopt;
  std::string_view ppid_text = rest.substr(2, rest.find(' ', 2) - 2);
  auto parent = parse_decimal<pid_t>(ppid_text);
  if (!parent) return std::nullopt;
  ProcessEntry entry{*pid, *parent, rest[0]};
  // "S ppid pgrp session ...": the two after the parent, where the text has them.
  std::size_t at = 2 + ppid_text.size();
  // A missing or unreadable field stops the loop and leaves its default 0, while the entry is
  // still returned with pid, parent and state.
  for (pid_t* field : {&entry.group, &entry.session}) {
    if (at >= rest.size() || rest[at] != ' ') break;
    const std::size_t end = rest.find(' ', at + 1);
    const auto value = parse_decimal<pid_t>(
        rest.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1));
    if (!value) break;
    *field = *value;
    at = end == std::string_view::npos ? rest.size() : end;
  }
  return entry;
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    // A process that ended after the directory was listed gives no text here and is skipped.
    if (auto text = read_small_file("/proc/" + std::string(name) + "/stat")) {
      if (auto parsed = parse_proc_stat(*text)) table.push_back(*parsed);
    }
  }
  ::closedir(dir);
  return table;
}

void kill_session(pid_t session) {
  if (session < 2 || session == ::getsid(0)) return;
  // Killed processes linger a moment before they show as zombies; a bound keeps a process that
  // cannot be killed from holding the caller.
  constexpr int kLooks = 16;
  for (int look = 0; look < kLooks; ++look) {
    bool alive = false;
    for (const ProcessEntry& entry : read_process_table()) {
      if (entry.session != session || entry.is_gone()) continue;
      alive = true;
      // A negative pid signals a whole group. Groups 0 and 1 are excluded because 0 would signal
      // the caller's own group and -1 every process it may signal.
      if (entry.group > 1) ::kill(-entry.group, SIGKILL);
      ::kill(entry.pid, SIGKILL);
    }
    if (!alive) return;
    std::this_thread::yield();
  }
}

void kill_process_tree(pid_t root) {
  constexpr int kLooks = 1000;
  for (int look = 0; look < kLooks; ++look) {
    bool alive = false;
    // The result holds copies, so it stays valid after the temporary table is gone. With the 5 ms
    // sleeps, 1000 looks wait at least five seconds in all.
    for (const ProcessEntry& entry : descendants_of(root, read_process_table())) {
      if (entry.is_gone()) continue;
      alive = true;
      ::kill(entry.pid, SIGKILL);
    }
    if (!alive) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<ProcessEntry> descendants_of(pid_t root, const std::vector<ProcessEntry>& table) {
  std::unordered_multimap<pid_t, const ProcessEntry*> children;
  for (const ProcessEntry& entry : table) children.emplace(entry.parent, &entry);
  std::vector<ProcessEntry> found;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // Skipping the root keeps it out of its own result and stops a parent loop through it from
      // running forever.
      if (it->second->pid == root) continue;
      found.push_back(*it->second);
      frontier.push_back(it->second->pid);
    }
  }
  return found;
}

}  // namespace quillmox::platform
