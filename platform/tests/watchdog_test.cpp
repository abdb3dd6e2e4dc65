#include "platform/watchdog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/process_table.hpp"

namespace quillmox::platform {
namespace {

TEST(ParentPid, AcceptsTrimmedDecimalWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"1234", 1234u},
      {" 1234\n", 1234u},
      {"\t\r\n1234 \u3000", 1234u},
      {"\u00a01234\u2028", 1234u},
      {"+1234", 1234u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"00042", 42u},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {"1234abc", std::nullopt},
      {"12 34", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"\xff"
       "12",
       std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit is not an ASCII digit
  };
  // The number must fit 32 bits: 4294967295 is accepted and 4294967296 is not. Surrounding white
  // space is trimmed, Unicode spaces included, but white space between digits is refused.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_parent_pid(c.text), c.expected) << '"' << c.text << '"';
  }
}

// A command name may itself contain spaces and parentheses, so it ends at the last ')'. Here the
// name is `a (b) c) `, and the state Z follows it. A line that stops after the state is refused.
TEST(ProcStat, ParsesCommandNamesWithParenthesesAndSpaces) {
  auto entry = parse_proc_stat("4711 (a (b) c) ) Z 42 4711 4711 0 -1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, 4711);
  EXPECT_EQ(entry->parent, 42);
  EXPECT_EQ(entry->state, 'Z');
  EXPECT_EQ(entry->group, 4711);
  EXPECT_EQ(entry->session, 4711);
  EXPECT_TRUE(entry->is_gone());
  EXPECT_FALSE(parse_proc_stat("garbage"));
  EXPECT_FALSE(parse_proc_stat("12 (x) S"));
}

TEST(ProcStat, DescendantsFollowTheParentTree) {
  std::vector<ProcessEntry> table = {{10, 1, 'S'}, {11, 10, 'S'}, {12, 11, 'Z'},
                                     {13, 1, 'S'}, {14, 13, 'S'}, {15, 10, 'R'}};
  std::vector<pid_t> found;
  // From 10 the walk finds 11 and 15, then 12 through 11. The root itself is left out, the zombie
  // 12 is kept, and 13 and 14 belong to another branch. Sorting makes the check independent of the
  // walk's order.
  for (const ProcessEntry& entry : descendants_of(10, table)) found.push_back(entry.pid);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{11, 12, 15}));
}

// A process that waits until killed: the stand-in for the desktop.
pid_t start_fake_parent() {
  pid_t pid = ::fork();
  if (pid == 0) {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  return pid;
}

struct Probe {
  pid_t pid = -1;
  int output = -1;
};

// The caller takes over both fields: it has to reap the pid and close the output. A null `mode`
// ends the argument list early, so the probe then gets no argument.
Probe start_probe(const std::string& parent_pid, const char* mode = nullptr) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the probe. The copy dup2 makes as standard
  // output does not carry the flag and stays open.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::setenv("QUILLMOX_GUI_PARENT_PID", parent_pid.c_str(), 1);
    ::execl(WATCHDOG_PROBE, WATCHDOG_PROBE, mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return Probe{pid, fds[0]};
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(fd);
  return text;
}

int exit_status_of(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A death by signal maps above 1000, for example 1009 for SIGKILL, so it cannot be mistaken for
  // an exit code, which is at most 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// A zombie counts as gone because it no longer runs; its entry stays until its parent reaps it.
bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto entry = parse_proc_stat(text);
  return !entry || entry->is_gone();
}

// The probe's child and orphaned grandchild, from the first line it prints once it has both;
// zeros when the line does not name them.
std::pair<int, int> probe_family(const Probe& probe) {
  // Reads byte by byte, so nothing after the newline is taken from the pipe. It also synchronises:
  // when the line has arrived, both processes have been started.
  std::string line;
  char c;
  while (::read(probe.output, &c, 1) == 1 && c != '\n') line += c;
  int child = 0, grandchild = 0;
  if (std::sscanf(line.c_str(), "%d %d", &child, &grandchild) != 2) return {0, 0};
  return {child, grandchild};
}

TEST(Watchdog, ParentEndKillsEveryDescendantAndExitsZero) {
  pid_t parent = start_fake_parent();
  Probe probe = start_probe(std::to_string(parent));
  const auto [child, grandchild] = probe_family(probe);
  ASSERT_GT(grandchild, 0);
  // The orphan has been adopted by the probe, not by init.
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string text;
  ASSERT_TRUE(std::getline(stat, text));
  EXPECT_EQ(parse_proc_stat(text)->parent, probe.pid);

  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // Waits for the probe's own end, so the family is examined after the watchdog has finished its
  // work.
  EXPECT_EQ(exit_status_of(probe.pid), 0);
  EXPECT_TRUE(gone_or_zombie(child));
  EXPECT_TRUE(gone_or_zombie(grandchild));
  ::close(probe.output);
}

// An orphan the probe adopted is reaped once it ends: it leaves the process table, where an
// unreaped one would stay a zombie until the probe ends.
TEST(Watchdog, AnAdoptedOrphanThatEndsIsReaped) {
  pid_t parent = start_fake_parent();
  Probe probe = start_probe(std::to_string(parent));
  const auto [child, grandchild] = probe_family(probe);
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
  const std::string stat = "/proc/" + std::to_string(grandchild) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Looks for the /proc entry itself, because a zombie still has one and gone_or_zombie would
  // accept it. The deadline turns a missing reap into a failed check instead of an endless loop.
  while (std::filesystem::exists(stat) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(stat)) << "the orphan was not reaped";
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_EQ(exit_status_of(probe.pid), 0);
  ::close(probe.output);
}

TEST(Watchdog, ParentThatCannotBeOpenedEndsTheChildAtOnce) {
  // Ended and reaped, so this id should name no process when the probe tries to open it.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // Four ids that cannot be watched: zero in two spellings, a process that has ended, and a value
  // that parses as 32 bits but exceeds the largest pid_t. Each must end the probe with 0, as a
  // normal parent end does.
  for (std::string parent :
       {std::string("0"), std::string("+0"), std::to_string(ended), std::string("4294967295")}) {
    Probe probe = start_probe(parent, "idle");
    EXPECT_EQ(exit_status_of(probe.pid), 0) << parent;
    // Called for its side effect: it drains the pipe and closes the descriptor.
    read_all(probe.output);
  }
}

}  // namespace
}  // namespace quillmox::platform
