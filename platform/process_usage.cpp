/*
 * Measures memory and processor use from /proc, for this process alone and for a table of
 * processes. A refresh picks the pids, either all of them or a tree walked through the children
 * lists, then reads stat and statm for each and parses them with the two public parse functions.
 * Processor use is a difference between two refreshes, so the table keeps the tick counts and time
 * of the last one, and the first refresh reports 0 percent throughout. Failed reads and parses
 * become empty results that drop a process and let the refresh go on.
 */
#include "platform/process_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/decimal.hpp"

namespace quillmox::platform {
namespace {

using base::parse_decimal;

// The `index`-th field of `text` split at single spaces (and a trailing newline).
std::optional<std::string_view> field(std::string_view text, std::size_t index) noexcept {
  // Indexes start at 0, and two separators in a row enclose an empty field. For "S 3 7" and index
  // 1, the first pass moves start to 2 and the second returns "3".
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t end = text.find_first_of(" \n", start);
    if (i == index) return text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// Makes one successful read of at most 1024 bytes, and treats an empty file like a failed one. Use
// read_listing where empty is a valid answer or the text may be longer.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

// The "kB" figure of a /proc/self/status line "Name:   1234 kB".
std::optional<std::uint64_t> status_kilobytes(std::string_view status, std::string_view name) {
  const std::size_t at = status.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = status.find_first_of("0123456789", at + name.size());
  // If no digit was found, start is npos and this search finds nothing either, so both can be
  // checked together before substr.
  const std::size_t end = status.find(" kB", start);
  if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  return parse_decimal<std::uint64_t>(status.substr(start, end - start));
}

}  // namespace

std::optional<std::uint64_t> own_peak_resident_bytes() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string status(8192, '\0');
  std::size_t have = 0;
  // The text may arrive in several reads, each appended at `have`. The break leaves before the
  // increment, so a negative result is never added to the length.
  for (ssize_t got = 0; have < status.size(); have += static_cast<std::size_t>(got)) {
    do {
      got = read(fd, status.data() + have, status.size() - have);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;
  }
  close(fd);
  // Only the bytes read are searched, not the zero fill behind them.
  const auto kilobytes = status_kilobytes(std::string_view(status).substr(0, have), "VmHWM:");
  if (!kilobytes) return std::nullopt;
  return *kilobytes * 1024;
}

bool reset_own_peak_resident() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Opening the file does not prove that the value is accepted, so the result comes from the
  // write.
  const bool written = write(fd, "5", 1) == 1;
  close(fd);
  return written;
}

std::optional<ProcessTimes> parse_proc_stat_times(std::string_view stat) noexcept {
  const auto close_paren = stat.rfind(')');
  // substr throws when its start is past the end, which would terminate the program from this
  // noexcept function. A text that ends right after ") " passes here and fails at the missing
  // fields.
  if (close_paren == std::string_view::npos || close_paren + 2 > stat.size()) return std::nullopt;
  // After ") ": state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  // stime
  const std::string_view rest = stat.substr(close_paren + 2);
  const auto parent = field(rest, 1);
  const auto user = field(rest, 11);
  const auto system = field(rest, 12);
  if (!parent || !user || !system) return std::nullopt;
  const auto parent_pid = parse_decimal<pid_t>(*parent);
  const auto user_ticks = parse_decimal<std::uint64_t>(*user);
  const auto system_ticks = parse_decimal<std::uint64_t>(*system);
  if (!parent_pid || !user_ticks || !system_ticks) return std::nullopt;
  return ProcessTimes{*parent_pid, *user_ticks + *system_ticks};
}

std::optional<std::uint64_t> parse_proc_statm_resident_bytes(std::string_view statm,
                                                             std::uint64_t page_size) noexcept {
  // The second field counts resident pages: "900 250 ..." with 4096-byte pages gives 250 * 4096 =
  // 1024000 bytes.
  const auto resident = field(statm, 1);
  if (!resident) return std::nullopt;
  const auto pages = parse_decimal<std::uint64_t>(*resident);
  if (!pages) return std::nullopt;
  return *pages * page_size;
}

ProcessUsageTable::ProcessUsageTable(Options options) : options_(std::move(options)) {
  // Both values are settled once here, since refresh divides by the tick rate and multiplies by
  // the page size.
  if (options_.clock_ticks_per_second <= 0) options_.clock_ticks_per_second = sysconf(_SC_CLK_TCK);
  if (options_.page_size == 0)
    options_.page_size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

namespace {

// Every pid under `proc_root`.
std::vector<pid_t> every_process(const std::string& proc_root) {
  std::vector<pid_t> pids;
  DIR* dir = opendir(proc_root.c_str());
  if (dir == nullptr) return pids;
  while (const dirent* entry = readdir(dir)) {
    // /proc also holds names that are no process; those that do not parse as a positive number are
    // passed over.
    const auto pid = parse_decimal<pid_t>(entry->d_name);
    if (pid && *pid > 0) pids.push_back(*pid);
  }
  closedir(dir);
  return pids;
}

// The whole of a file that may be empty (a thread that started no process); none when it cannot
// be opened.
std::optional<std::string> read_listing(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  // Reads to the end whatever the length, since a children list grows with the number of children.
  // A read error also ends the loop, and what came before it is returned.
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// The children of `pid` listed by its threads; none when the kernel keeps no lists.
std::optional<std::vector<pid_t>> children_of(const std::string& proc_root, pid_t pid) {
  const std::string tasks = proc_root + "/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::vector<pid_t>> children;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const auto listed = read_listing(tasks + "/" + entry->d_name + "/children");
    if (!listed) continue;
    // The vector is created at the first list that can be read, even an empty one. That keeps "no
    // children" (an empty vector) apart from "no lists" (no value), which process_tree relies on.
    if (!children) children.emplace();
    std::string_view rest = *listed;
    while (!rest.empty()) {
      // The min turns "no separator" into the end of the text. "12 15 " gives 12, then 15, and the
      // trailing space leaves nothing to parse.
      const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
      if (const auto child = parse_decimal<pid_t>(rest.substr(0, end)); child && *child > 0)
        children->push_back(*child);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  closedir(dir);
  return children;
}

// `root` and its descendants, parents first; every process when `root` lists no children file.
std::vector<pid_t> process_tree(const std::string& proc_root, pid_t root) {
  std::vector<pid_t> pids{root};
  // The vector is both result and queue: children are appended while the walk goes on. It goes by
  // index because an insert may move the elements and invalidate iterators.
  for (std::size_t next = 0; next < pids.size(); ++next) {
    std::optional<std::vector<pid_t>> children = children_of(proc_root, pids[next]);
    if (!children) {
      if (next == 0) return every_process(proc_root);
      continue;  // ended meanwhile
    }
    pids.insert(pids.end(), children->begin(), children->end());
  }
  return pids;
}

}  // namespace

void ProcessUsageTable::refresh(std::chrono::steady_clock::time_point now) {
  // Zero on the first refresh, which the check below uses to avoid dividing by it.
  const double elapsed_seconds =
      previous_refresh_ ? std::chrono::duration<double>(now - *previous_refresh_).count() : 0.0;
  std::unordered_map<pid_t, std::uint64_t> ticks_now;
  std::vector<ProcessUsage> processes;
  const std::vector<pid_t> pids = options_.tree_root
                                      ? process_tree(options_.proc_root, *options_.tree_root)
                                      : every_process(options_.proc_root);
  for (const pid_t pid : pids) {
    const std::string base = options_.proc_root + "/" + std::to_string(pid);
    // A process that ends between the reads is skipped.
    const auto stat = read_small_file(base + "/stat");
    const auto statm = read_small_file(base + "/statm");
    if (!stat || !statm) continue;
    const auto times = parse_proc_stat_times(*stat);
    const auto resident = parse_proc_statm_resident_bytes(*statm, options_.page_size);
    if (!times || !resident) continue;
    double cpu_percent = 0;
    const auto previous = previous_ticks_.find(pid);
    // A count lower than the stored one cannot be the same process going on, as when a pid was
    // reused; the unsigned subtraction would wrap, so it is treated as new.
    if (previous != previous_ticks_.end() && previous->second <= times->ticks &&
        elapsed_seconds > 0) {
      // With 100 ticks per second, 50 more ticks are 0.5 s of processor time; over 2 s elapsed
      // that is 25 percent.
      const double seconds = static_cast<double>(times->ticks - previous->second) /
                             static_cast<double>(options_.clock_ticks_per_second);
      cpu_percent = seconds / elapsed_seconds * 100.0;
    }
    ticks_now[pid] = times->ticks;
    processes.push_back(ProcessUsage{pid, times->parent, *resident, cpu_percent});
  }
  previous_refresh_ = now;
  // The map is replaced, not merged, so ended pids do not pile up. A process skipped in this
  // refresh counts as new in the next.
  previous_ticks_ = std::move(ticks_now);
  processes_ = std::move(processes);
}

}  // namespace quillmox::platform
