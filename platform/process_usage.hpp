#pragma once
// Processor use and resident memory of every process, from /proc, refreshed on demand.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmox::platform {

struct ProcessTimes {
  pid_t parent = 0;
  std::uint64_t ticks = 0;  // utime + stime, in clock ticks
};

// Reads the parent and the processor ticks of a /proc/<pid>/stat text. The fields are counted
// from the last ")", since the command name may itself hold ") (".
std::optional<ProcessTimes> parse_proc_stat_times(std::string_view stat) noexcept;

// The resident set of a /proc/<pid>/statm text, in bytes.
std::optional<std::uint64_t> parse_proc_statm_resident_bytes(std::string_view statm,
                                                             std::uint64_t page_size) noexcept;

struct ProcessUsage {
  pid_t pid = 0;
  pid_t parent = 0;
  std::uint64_t resident_bytes = 0;
  // Use since the previous refresh in percent of one core (above 100 on several cores); 0 for a
  // process new at this refresh.
  double cpu_percent = 0;
};

// This process's peak resident set (VmHWM) since it started or since the last
// reset_own_peak_resident, in bytes; none without /proc.
std::optional<std::uint64_t> own_peak_resident_bytes();
// Lowers the peak to the present resident set (clear_refs 5), so the next peak is one step's own;
// false where the kernel does not allow it.
bool reset_own_peak_resident();

class ProcessUsageTable {
 public:
  struct Options {
    std::string proc_root = "/proc";
    long clock_ticks_per_second = 0;  // 0: sysconf(_SC_CLK_TCK)
    std::uint64_t page_size = 0;      // 0: sysconf(_SC_PAGESIZE)
    // Only this process and its descendants, found through each thread's children list
    // (<pid>/task/<tid>/children), instead of every process: a session's figures need no more,
    // and reading a busy machine's whole table costs more than the rest of an idle session.
    // Where the kernel keeps no children list, every process.
    std::optional<pid_t> tree_root;
  };

  ProcessUsageTable() : ProcessUsageTable(Options{}) {}
  explicit ProcessUsageTable(Options options);

  // Reads every process (of the tree) again; ended and vanished processes drop out.
  void refresh(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  const std::vector<ProcessUsage>& processes() const noexcept { return processes_; }

 private:
  Options options_;
  std::optional<std::chrono::steady_clock::time_point> previous_refresh_;
  std::unordered_map<pid_t, std::uint64_t> previous_ticks_;
  std::vector<ProcessUsage> processes_;
};

}  // namespace quillmox::platform
