/*
 * Feeds hand-written stat and statm text to the parsers, and a made-up proc directory to
 * ProcessUsageTable, so that times, memory and parentage can be checked with known numbers.
 * FakeProc writes the files, the table reads them at each refresh, and find() picks one entry by
 * pid. Processor use is a difference between two refreshes, so that case changes the files in
 * between and passes its own times. The last case reads the real process table and looks for the
 * test itself.
 */
#include "platform/process_usage.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Lays out a stat line up to the fields that matter here: counted from the pid as 1, the parent is
// field 4, and user and system time are fields 14 and 15. The constants between them only hold the
// positions.
std::string stat_line(const std::string& pid, const std::string& comm, char state, int ppid,
                      std::uint64_t utime, std::uint64_t stime) {
  return pid + " (" + comm + ") " + state + " " + std::to_string(ppid) +
         " 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
         " 0 0 20 0 1 0 100 1000 10\n";
}

TEST(ProcStat, FieldsCountFromTheLastParenthesis) {
  // A process name may contain blanks and parentheses, so counting can start only after the last
  // closing one. Ticks are user plus system time: 30 + 12 = 42 in the first case. A line that is
  // cut short or has a word for the parent gives no value.
  struct Case {
    std::string text;
    std::optional<ProcessTimes> expected;
  } cases[] = {
      {stat_line("12", "a) (b", 'S', 7, 30, 12), ProcessTimes{7, 42}},
      {stat_line("13", "plain", 'Z', 1, 0, 0), ProcessTimes{1, 0}},
      {stat_line("14", ") 9 9 9 9 9 9 9 9 9 9 9 9 (", 'R', 3, 5, 5), ProcessTimes{3, 10}},
      {"15 (cut) S 1 1 1", std::nullopt},
      {"no parenthesis at all", std::nullopt},
      {"16 (x) S one 1 1 0 -1 0 0 0 0 0 1 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_proc_stat_times(c.text);
    // Has to be an ASSERT: it guarantees that c.expected holds a value when the lines below
    // dereference it.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->parent, c.expected->parent) << c.text;
      EXPECT_EQ(parsed->ticks, c.expected->ticks) << c.text;
    }
  }
}

TEST(ProcStatm, ResidentPagesTimesPageSize) {
  // The second field counts resident pages, so 25 pages of 4096 bytes are 102400. Zero is a valid
  // answer, unlike a second field that is absent or not a number.
  EXPECT_EQ(parse_proc_statm_resident_bytes("1000 25 10 1 0 50 0\n", 4096), 25u * 4096);
  EXPECT_EQ(parse_proc_statm_resident_bytes("0 0 0 0 0 0 0\n", 4096), 0u);
  EXPECT_EQ(parse_proc_statm_resident_bytes("1000\n", 4096), std::nullopt);
  EXPECT_EQ(parse_proc_statm_resident_bytes("1000 x 1", 4096), std::nullopt);
}

class FakeProc {
 public:
  FakeProc() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string that may be
    // modified.
    std::string pattern = (fs::temp_directory_path() / "quillmox-proc-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~FakeProc() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }
  // Calling this again for the same pid overwrites its files, which is how a test lets a process
  // use more time. Without a statm argument no such file is written.
  void process(const std::string& pid, const std::string& stat,
               const std::optional<std::string>& statm) {
    fs::create_directories(root_ / pid);
    std::ofstream(root_ / pid / "stat") << stat;
    if (statm) std::ofstream(root_ / pid / "statm") << *statm;
  }
  void end(const std::string& pid) { fs::remove_all(root_ / pid); }
  // The children the thread `tid` of `pid` started.
  void children(const std::string& pid, const std::string& tid, const std::string& list) {
    fs::create_directories(root_ / pid / "task" / tid);
    std::ofstream(root_ / pid / "task" / tid / "children") << list;
  }

 private:
  fs::path root_;
};

const ProcessUsage* find(const ProcessUsageTable& table, pid_t pid) {
  const auto& all = table.processes();
  auto it =
      std::find_if(all.begin(), all.end(), [pid](const ProcessUsage& p) { return p.pid == pid; });
  return it == all.end() ? nullptr : &*it;
}

TEST(ProcessUsageTable, UseIsTicksOverWallTimeAndRefreshDropsEndedProcesses) {
  FakeProc proc;
  proc.process("10", stat_line("10", "a) (b", 'S', 1, 100, 50), "100 20 0 0 0 0 0\n");
  proc.process("11", stat_line("11", "zombie", 'Z', 10, 7, 0), "0 0 0 0 0 0 0\n");
  // This entry and the next two must be left out: one has no statm file, one has a stat line that
  // does not parse, and "self" is not a pid. That leaves 10 and 11, and the zombie is listed with
  // no resident memory.
  proc.process("12", stat_line("12", "no statm", 'S', 1, 0, 0), std::nullopt);
  proc.process("13", "garbage", "1 1 1 1 1 1 1\n");
  proc.process("self", stat_line("10", "x", 'S', 1, 0, 0), "1 1 1 1 1 1 1\n");
  ProcessUsageTable table({.proc_root = proc.root(),
                           .clock_ticks_per_second = 100,
                           .page_size = 4096,
                           .tree_root = {}});
  // Made-up times make the interval exactly two seconds, so the percentage does not depend on how
  // fast the test runs.
  const auto start = std::chrono::steady_clock::time_point() + seconds(1000);
  table.refresh(start);
  ASSERT_EQ(table.processes().size(), 2u);
  EXPECT_EQ(find(table, 10)->cpu_percent, 0.0) << "nothing to compare with at the first refresh";
  EXPECT_EQ(find(table, 10)->resident_bytes, 20u * 4096);
  EXPECT_EQ(find(table, 11)->parent, 10);
  EXPECT_EQ(find(table, 11)->resident_bytes, 0u);

  // 300 ticks at 100 per second over 2 s: 150 %.
  proc.process("10", stat_line("10", "a) (b", 'S', 1, 300, 150), "100 20 0 0 0 0 0\n");
  proc.end("11");
  // If the lack of an earlier sample were taken as zero, these 500 ticks would show as 250 % over
  // the two seconds; the expected value is 0.
  proc.process("14", stat_line("14", "new", 'R', 10, 500, 0), "10 5 0 0 0 0 0\n");
  table.refresh(start + seconds(2));
  ASSERT_EQ(table.processes().size(), 2u);
  EXPECT_DOUBLE_EQ(find(table, 10)->cpu_percent, 150.0);
  EXPECT_EQ(find(table, 11), nullptr);
  EXPECT_EQ(find(table, 14)->cpu_percent, 0.0) << "new at this refresh";
}

TEST(ProcessUsageTable, ATreeHoldsItsRootAndEveryDescendantOnly) {
  FakeProc proc;
  for (const char* pid : {"10", "11", "12", "14", "15", "20"})
    proc.process(pid, stat_line(pid, "p", 'S', 1, 0, 0), "1 1 1 1 1 1 1\n");
  // Every stat line above names 1 as parent, so only these lists connect the tree: 10 leads to 11
  // and 12 and, through its thread 13, to 14, which leads to 15. Process 20 belongs to no list and
  // must stay out.
  proc.children("10", "10", "11 12 ");
  proc.children("10", "13", "14");  // a second thread's child
  proc.children("11", "11", "");
  proc.children("14", "14", "15 99");  // 99 ended before it was read
  proc.children("20", "20", "");
  const auto pids_of = [&](std::optional<pid_t> root) {
    ProcessUsageTable table({.proc_root = proc.root(), .tree_root = root});
    table.refresh();
    std::vector<pid_t> pids;
    for (const ProcessUsage& p : table.processes()) pids.push_back(p.pid);
    // Sorted so that the comparison does not depend on the order in which the table lists
    // processes.
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  EXPECT_EQ(pids_of(10), (std::vector<pid_t>{10, 11, 12, 14, 15}));
  EXPECT_EQ(pids_of(11), (std::vector<pid_t>{11}));
  // Without children lists (12 has none) every process is read.
  EXPECT_EQ(pids_of(12), (std::vector<pid_t>{10, 11, 12, 14, 15, 20}));
  EXPECT_EQ(pids_of(std::nullopt), (std::vector<pid_t>{10, 11, 12, 14, 15, 20}));
}

TEST(ProcessUsageTable, RealTableHoldsThisProcessWithItsParent) {
  // Checks the whole table first and then the tree below this process; its parent must be reported
  // in both, although the parent lies outside that tree.
  for (const std::optional<pid_t> root : {std::optional<pid_t>(), std::optional<pid_t>(getpid())}) {
    ProcessUsageTable table({.tree_root = root});
    table.refresh();
    const ProcessUsage* self = find(table, getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->parent, getppid());
    EXPECT_GT(self->resident_bytes, 0u);
  }
}

}  // namespace
}  // namespace quillmox::platform
