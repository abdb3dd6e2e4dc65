// Crash records as real processes leave them: the probe panics on the main thread, on a thread,
// in a blocking job and in page commands, with the desktop's crash hook installed.
#include "desktop/crash_log/crash_log.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tests/run_program.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::crash_log {
namespace {

namespace fs = std::filesystem;
using platform::testing::ProgramRun;
using platform::testing::read_file;
using platform::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::optional<std::string>>;

// Every variable the configuration directory can come from.
Env config_home(const std::optional<std::string>& xdg) {
  // With xdg given, HOME points at a directory that does not exist, so a record written by way of
  // HOME could not pass for the right one. Without xdg, HOME is unset as well and no place for the
  // log is left.
  return {{"XDG_CONFIG_HOME", xdg},
          {"APPDATA", std::nullopt},
          {"USERPROFILE", std::nullopt},
          {"HOME", xdg ? std::optional<std::string>("/nonexistent") : std::nullopt}};
}

// Each scenario gets a process of its own, since several of them end it.
ProgramRun probe(const std::string& scenario, const Env& env) {
  return platform::testing::run_program(CRASH_PROBE, {scenario}, env);
}

// The records of a crash log, each checked against
// ^\[\d+\] panic at .*:\d+: {message}\n(.+\n)+\n$ and reduced to its message.
std::vector<std::string> record_messages(const std::string& log) {
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find("\n\n", at);
    if (end == std::string::npos) {
      // A record cut short fails the test and stops the loop, which has no next record to move on
      // to.
      ADD_FAILURE() << "a record without its closing empty line: " << log.substr(at);
      break;
    }
    // The record keeps its last newline, and the next one starts after the empty line. For
    // "H\nF\n\n" end is 3, the record is "H\nF\n" and at becomes 5.
    const std::string record = log.substr(at, end - at + 1);
    const std::size_t header_end = record.find('\n');
    const std::string header = record.substr(0, header_end);
    EXPECT_THAT(header, ::testing::MatchesRegex("\\[[0-9]+\\] panic at .*:[0-9]+: .*")) << record;
    // Looks for the first ": " after " panic at ", the one behind the line number, so a message
    // may contain ": " itself: "[17] panic at a.cpp:4: x: y" gives "x: y".
    const std::size_t message_at = header.find(": ", header.find(" panic at "));
    messages.push_back(header.substr(message_at + 2));
    const std::string frames = record.substr(header_end + 1);
    EXPECT_FALSE(frames.empty()) << "no backtrace: " << record;
    EXPECT_EQ(frames.find("\n\n"), std::string::npos) << record;
    at = end + 2;
  }
  return messages;
}

// What one probe run must leave: its exit status, the exact messages of its records in order, and
// a text that each stream must contain. An empty text matches any output.
struct Case {
  std::string scenario;
  int status;
  std::vector<std::string> records;
  std::string stderr_holds;
  std::string stdout_holds;
};

// Status 101 goes with panics that end the process, on the main thread, in a sync command or at
// startup. Panics on another thread, in a blocking job or in an async command are recorded too,
// but the process ends with 0. A thrown int has no message and is recorded as "unknown panic".
TEST(CrashLog, RealProcessesLeaveOneRecordPerPanic) {
  const Case cases[] = {
      {"main-panic", 101, {"boom"}, "what():  boom", ""},
      {"main-int",
       101,
       {"unknown panic"},
       "terminate called after throwing an instance of 'int'",
       ""},
      {"thread-and-blocking-job",
       0,
       {"thread boom", "job boom"},
       "thread ended by an unexpected error: thread boom\nblocking job failed: job boom\n",
       "the waiting task saw the reported panic"},
      {"sync-command",
       101,
       {"sync boom"},
       "main thread ended by an unexpected error: sync boom\n",
       ""},
      {"async-command",
       0,
       {"async boom"},
       "command throwing_async ended by an unexpected error: async boom\n",
       "answer: command throwing_async failed without an answer"},
      {"startup",
       101,
       {"context boom"},
       "error while running QuillMox GUI: the generated application context failed while it "
       "was created: context boom\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A fresh directory for each case, so the log holds the records of this run alone.
    TempDir dir;
    ProgramRun run = probe(c.scenario, config_home(dir.path().string()));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.stderr_holds));
    EXPECT_THAT(run.out, HasSubstr(c.stdout_holds));
    // Only the startup scenario can print this, from its window factory; its absence shows that no
    // window follows a failed context.
    EXPECT_THAT(run.out, Not(HasSubstr("a window was made")));
    const fs::path log = dir.path() / "quillmox" / "gui-crash.log";
    EXPECT_EQ(record_messages(read_file(log)), c.records);
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST(CrashLog, MainThreadRecordNamesThePanicSiteAndItsFrames) {
  TempDir dir;
  ProgramRun run = probe("main-panic", config_home(dir.path().string()));
  const std::string log = read_file(dir.path() / "quillmox" / "gui-crash.log");
  // The record names the file that called panic, not the one that defines it.
  EXPECT_THAT(log, HasSubstr("crash_probe.cpp:"));
  // The probe exports nothing, as the program exports only its window module's symbols: its
  // frames are named from its symbol table.
  EXPECT_THAT(log, HasSubstr("quillmox::base::panic"));
  EXPECT_EQ(log.back(), '\n');
}

TEST(CrashLog, RecordsAreAppendedOneEmptyLineApart) {
  TempDir dir;
  const fs::path log = dir.path() / "quillmox" / "gui-crash.log";
  ASSERT_EQ(probe("main-panic", config_home(dir.path().string())).status, 101);
  const std::string first = read_file(log);
  ASSERT_EQ(probe("main-int", config_home(dir.path().string())).status, 101);
  const std::string both = read_file(log);
  // The first log must be an unchanged prefix of the second, so a later process may neither
  // truncate nor rewrite it.
  ASSERT_EQ(both.substr(0, first.size()), first);
  EXPECT_EQ(record_messages(both), (std::vector<std::string>{"boom", "unknown panic"}));
}

TEST(CrashLog, NoPlaceForTheLogMeansNoRecordButTheLineIsStillPrinted) {
  TempDir dir;
  const fs::path blocker = dir.path() / "a-file";
  std::ofstream(blocker) << "not a directory";
  // Two ways to have no place: no variable at all, and a configuration home that is a regular
  // file, under which no directory can be created.
  const std::optional<std::string> homes[] = {std::nullopt, blocker.string()};
  for (const auto& home : homes) {
    ProgramRun run = probe("main-panic", config_home(home));
    EXPECT_EQ(run.status, 101);
    EXPECT_THAT(run.err, HasSubstr("what():  boom"));
  }
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
  // The blocker is still the only entry and its text is unchanged, so nothing was written beside
  // it or into it.
  EXPECT_EQ(left, std::vector<fs::path>{blocker});
  EXPECT_EQ(read_file(blocker), "not a directory");
}

TEST(CrashLog, ThePreviousHookRunsOnceAfterTheRecordIsOnDisk) {
  TempDir dir;
  ProgramRun run = probe("previous-hook", config_home(dir.path().string()));
  EXPECT_EQ(run.status, 0);
  // The output is compared whole, so a second call of the hook would show up as an extra line.
  EXPECT_EQ(run.out, "previous hook call 1: record on disk\n");
  EXPECT_EQ(record_messages(read_file(dir.path() / "quillmox" / "gui-crash.log")),
            std::vector<std::string>{"hooked boom"});
}

TEST(CrashLogPath, IsBesideConfigJsonOrNothing) {
  // Builds a lookup over its own copy of a map, so the path rules are tested without touching the
  // real environment.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  };
  EXPECT_EQ(crash_log_path(env({{"XDG_CONFIG_HOME", "/x/cfg"}})),
            fs::path("/x/cfg/quillmox/gui-crash.log"));
  EXPECT_EQ(crash_log_path(env({{"HOME", "/home/u"}})),
            fs::path("/home/u/.config/quillmox/gui-crash.log"));
  EXPECT_EQ(crash_log_path(env({})), std::nullopt);
}

TEST(CrashRecord, FollowsTheTemplate) {
  // The text "ignored" must not appear in the record. The closing empty line is part of each
  // record, which is what lets records simply be appended.
  platform::PanicInfo info{"src/a.cpp", 42, "bad thing", "0: f\n1: g", "ignored"};
  EXPECT_EQ(crash_record(info, 1700000000),
            "[1700000000] panic at src/a.cpp:42: bad thing\n0: f\n1: g\n\n");
}

}  // namespace
}  // namespace quillmox::desktop::crash_log
