#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/kill_loop.hpp"
#include "relay_child/common/log.hpp"

namespace quillmox::relay_child {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1700000000;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (::pclose(pipe) != 0) out += "<exit status>";
  }
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class RelayLog : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fs::temp_directory_path() /
               ("quillmox_log_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(project_);
    fs::create_directories(project_);
    dir_ = project_ / ".quillmox";
  }
  void TearDown() override { fs::remove_all(project_); }

  LogEnvironment environment() {
    LogEnvironment e;
    e.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional(it->second);
    };
    e.unix_seconds = [] { return kNow; };
    return e;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path project_, dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(RelayLog, WritesExactLinesAndEscapesControlCharacters) {
  SessionLog log(environment());
  log.log_message("INFO", "dropped before init");
  auto path = log.init(project_);
  ASSERT_EQ(path, dir_ / "cli.log");
  EXPECT_EQ(log.init(project_), std::nullopt);  // once per log
  log.log_message("INFO", "relay connected");
  log.log_static_message("WARN", "a\rb\nc\x1b[31m\x7f\xC2\x85\xC2\xA0\xC3\xA9\tz");
  log.log_message("DEBUG", "hidden");
  env_["QUILLMOX_DEBUG"] = " Yes ";
  log.log_message("DEBUG", "shown");
  log.log_message("WARN", "failed to connect relay wss://me:s3cret@relay.example/ws?room_id=r");
  EXPECT_EQ(read_file(*path),
            "[1700000000] INFO quillmox: relay connected\n"
            "[1700000000] WARN quillmox: a\\rb\\nc\\u{1b}[31m\\u{7f}\\u{85}\xC2\xA0\xC3\xA9\tz\n"
            "[1700000000] DEBUG quillmox: shown\n"
            "[1700000000] WARN quillmox: failed to connect relay "
            "wss://me:***@relay.example/ws?room_id=r\n");
  EXPECT_EQ(mode_of(*path), 0600u);
}

TEST_F(RelayLog, ReadsTheDebugSwitchAndNumbersStrictly) {
  const std::pair<std::optional<std::string>, bool> debug_cases[] = {
      {" Yes ", true},
      {"1", true},
      {"ON", true},
      {"true", true},
      {"\xC2\xA0yes\xE3\x80\x80", true},
      {"2", false},
      {"", false},
      {"no", false},
      {"y es", false},
      {"\xFFyes", false},
      {std::nullopt, false},
  };
  for (const auto& [value, enabled] : debug_cases) {
    env_.erase("QUILLMOX_DEBUG");
    if (value) env_["QUILLMOX_DEBUG"] = *value;
    EXPECT_EQ(debug_logging_enabled(environment().env), enabled) << value.value_or("<unset>");
  }
  const std::pair<std::string, std::optional<std::uint64_t>> number_cases[] = {
      {"+1024", 1024},
      {" 42 ", 42},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"1k", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"\xFF"
       "1",
       std::nullopt},
  };
  for (const auto& [value, expected] : number_cases) {
    env_["QUILLMOX_LOG_MAX_BYTES"] = value;
    EXPECT_EQ(env_u64(environment().env, "QUILLMOX_LOG_MAX_BYTES"), expected) << value;
  }
  env_.erase("QUILLMOX_LOG_MAX_BYTES");
  EXPECT_EQ(env_u64(environment().env, "QUILLMOX_LOG_MAX_BYTES"), std::nullopt);
}

TEST_F(RelayLog, LimitZeroRotatesBeforeEveryLineAndCompressesEachRotation) {
  env_["QUILLMOX_LOG_MAX_BYTES"] = "0";
  SessionLog log(environment());
  ASSERT_TRUE(log.init(project_));  // nothing to rotate yet: no file
  for (int i = 1; i <= 3; ++i) log.log_message("INFO", "line " + std::to_string(i));
  ASSERT_TRUE(log.compressions()->wait_for(3, 20s));
  EXPECT_EQ(names(), (std::vector<std::string>{"cli-1700000000-1.log.gz", "cli-1700000000-2.log.gz",
                                               "cli-1700000000.log.gz", "cli.log"}));
  EXPECT_EQ(read_file(dir_ / "cli.log"), "[1700000000] INFO quillmox: line 3\n");
  const std::pair<std::string, std::string> contents[] = {
      {"cli-1700000000.log.gz", ""},
      {"cli-1700000000-1.log.gz", "[1700000000] INFO quillmox: line 1\n"},
      {"cli-1700000000-2.log.gz", "[1700000000] INFO quillmox: line 2\n"},
  };
  for (const auto& [name, content] : contents) {
    const std::string file = (dir_ / name).string();
    EXPECT_EQ(run("gzip -t '" + file + "' && echo ok"), "ok\n") << name;
    EXPECT_EQ(run("/usr/bin/python3 -c 'import gzip,sys; "
                  "sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())' '" +
                  file + "'"),
              content)
        << name;
    EXPECT_EQ(mode_of(dir_ / name), 0600u);
  }
}

TEST_F(RelayLog, AnOversizedLogIsRotatedAtStartAndAnOldModeTightened) {
  fs::create_directories(dir_);
  write_file(dir_ / "cli.log", std::string(100, 'x'));
  fs::permissions(dir_ / "cli.log", fs::perms(0644));
  env_["QUILLMOX_LOG_MAX_BYTES"] = "+100";
  SessionLog log(environment());
  ASSERT_TRUE(log.init(project_));
  log.log_message("INFO", "fresh");
  ASSERT_TRUE(log.compressions()->wait_for(1, 20s));
  EXPECT_EQ(read_file(dir_ / "cli.log"), "[1700000000] INFO quillmox: fresh\n");
  EXPECT_EQ(run("gzip -dc '" + (dir_ / "cli-1700000000.log.gz").string() + "'"),
            std::string(100, 'x'));

  // Below the limit: kept, appended to, and set to 0600.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  write_file(dir_ / "cli.log", "old\n");
  fs::permissions(dir_ / "cli.log", fs::perms(0644));
  SessionLog second(environment());
  ASSERT_TRUE(second.init(project_));
  second.log_message("INFO", "more");
  EXPECT_EQ(read_file(dir_ / "cli.log"), "old\n[1700000000] INFO quillmox: more\n");
  EXPECT_EQ(mode_of(dir_ / "cli.log"), 0600u);
}

TEST_F(RelayLog, ANameWithAGzipTwinIsTakenAndAFullSecondSkipsTheRotation) {
  fs::create_directories(dir_);
  write_file(dir_ / "cli-1700000000.log.gz", "older");
  env_["QUILLMOX_LOG_MAX_BYTES"] = "10";
  env_["QUILLMOX_LOG_RETAIN_DAYS"] = "100000";
  SessionLog log(environment());
  ASSERT_TRUE(log.init(project_));
  log.log_message("INFO", "first line is long");
  log.log_message("INFO", "second");  // rotates the first
  ASSERT_TRUE(log.compressions()->wait_for(1, 20s));
  EXPECT_EQ(read_file(dir_ / "cli-1700000000.log.gz"), "older");
  EXPECT_EQ(run("gzip -dc '" + (dir_ / "cli-1700000000-1.log.gz").string() + "'"),
            "[1700000000] INFO quillmox: first line is long\n");

  // All 100 names of the second taken: no rotation, the line still lands in cli.log.
  for (int n = 2; n <= 99; ++n)
    write_file(dir_ / ("cli-1700000000-" + std::to_string(n) + ".log"), "");
  log.log_message("INFO", "third");
  EXPECT_EQ(read_file(dir_ / "cli.log"),
            "[1700000000] INFO quillmox: second\n[1700000000] INFO quillmox: third\n");
}

TEST_F(RelayLog, PrunesByCountAndAge) {
  fs::create_directories(dir_);
  const auto make = [&](const std::string& name, std::int64_t mtime) {
    write_file(dir_ / name, "x");
    set_mtime(dir_ / name, mtime);
  };
  // Twelve rotated files, all younger than 7 days: the two oldest go.
  for (int i = 0; i < 12; ++i)
    make("cli-" + std::to_string(i) + (i % 2 ? ".log" : ".log.gz"), kNow - 1000 + i);
  make("cli.log", kNow - 100000000);
  make("other.log", kNow - 100000000);
  make("cli-notes.txt", kNow - 100000000);
  prune_rotated_logs(dir_, environment());
  std::vector<std::string> expected = {"cli-10.log.gz", "cli-11.log", "cli-2.log.gz",  "cli-3.log",
                                       "cli-4.log.gz",  "cli-5.log",  "cli-6.log.gz",  "cli-7.log",
                                       "cli-8.log.gz",  "cli-9.log",  "cli-notes.txt", "cli.log",
                                       "other.log"};
  EXPECT_EQ(names(), expected);

  // Age limit 0: everything older than now goes; a file from now and one from the future stay.
  env_["QUILLMOX_LOG_RETAIN_DAYS"] = "0";
  make("cli-now.log", kNow);
  make("cli-future.log.gz", kNow + 5000);
  prune_rotated_logs(dir_, environment());
  EXPECT_EQ(names(), (std::vector<std::string>{"cli-future.log.gz", "cli-notes.txt", "cli-now.log",
                                               "cli.log", "other.log"}));

  // A saturating day count keeps every young file.
  env_["QUILLMOX_LOG_RETAIN_DAYS"] = "18446744073709551615";
  make("cli-old.log", 0);
  prune_rotated_logs(dir_, environment());
  EXPECT_TRUE(fs::exists(dir_ / "cli-old.log"));
}

TEST_F(RelayLog, FollowsNoLinksAndSaysOnceThatLoggingIsOff) {
  fs::create_directories(dir_);
  const fs::path target = project_ / "target.txt";
  write_file(target, "keep");
  fs::create_symlink(target, dir_ / "cli.log");
  SessionLog log(environment());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(log.init(project_), std::nullopt);
  log.log_message("INFO", "nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quillmox: logging is off: " + (dir_ / "cli.log").string() +
                " is a symbolic link, which is not followed\n");
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_TRUE(fs::is_symlink(dir_ / "cli.log"));

  // A link at the .gz name is replaced by the compressed copy; its target stays.
  fs::remove(dir_ / "cli.log");
  write_file(dir_ / "cli-5.log", "rotated");
  fs::create_symlink(target, dir_ / "cli-5.log.gz");
  compress_rotated_logs(dir_ / "cli-5.log", dir_, environment());
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "cli-5.log.gz"));
  EXPECT_EQ(run("gzip -dc '" + (dir_ / "cli-5.log.gz").string() + "'"), "rotated");
  EXPECT_EQ(names(), (std::vector<std::string>{"cli-5.log.gz"}));

  // The project's .quillmox itself a link: nothing is made where it points.
  fs::remove_all(dir_);
  const fs::path elsewhere = project_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir_);
  SessionLog linked(environment());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(linked.init(project_), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quillmox: logging is off: " + dir_.string() +
                " is a symbolic link, which is not followed\n");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RelayLog, PruningFinishesACompressionCutShortAndDropsItsTemporaryFile) {
  fs::create_directories(dir_);
  // Killed after the rename, before the rotated file was removed: the copy is whole.
  write_file(dir_ / "cli-1.log", "one");
  write_file(dir_ / "cli-1.log.gz", "whole copy");
  // Killed while compressing: the rotated file stays, the copy was never named.
  write_file(dir_ / "cli-2.log", "two");
  write_file(dir_ / ".cli-2.log.gz.tmp-999999999-0", "half");
  prune_rotated_logs(dir_, environment());
  EXPECT_EQ(names(), (std::vector<std::string>{"cli-1.log.gz", "cli-2.log"}));
}

// The compressing child of the kill loop below: compresses the rotated log its role names.
TEST(RelayLogCompressingChild, Compresses) {
  const auto role = platform::testing::writer_child_role();
  if (!role) GTEST_SKIP() << "runs only as the child of a kill loop";
  const fs::path rotated = *role;
  platform::testing::report_write();  // starting: the kill comes while it works
  compress_rotated_logs(rotated, rotated.parent_path(), LogEnvironment{});
  for (;;) ::pause();
}

TEST_F(RelayLog, AKillDuringCompressionLosesNoLog) {
  fs::create_directories(dir_);
  std::string content;
  for (int line = 0; content.size() < 256 * 1024; ++line)
    content += "[1700000000] INFO quillmox: line " + std::to_string(line * 7919 % 100003) + "\n";
  write_file(dir_ / "cli-1.log", content);
  int compressed = 0;
  platform::testing::run_kill_loop(
      "RelayLogCompressingChild.Compresses", (dir_ / "cli-1.log").string(), 100, [&](int) {
        prune_rotated_logs(dir_, environment());
        const auto left = names();
        ASSERT_EQ(left.size(), 1u);
        if (left[0] == "cli-1.log.gz") {
          ++compressed;
          EXPECT_EQ(run("gzip -dc '" + (dir_ / left[0]).string() + "'"), content);
          fs::remove(dir_ / left[0]);
        } else {
          ASSERT_EQ(left[0], "cli-1.log");
          EXPECT_EQ(read_file(dir_ / left[0]), content);
        }
        write_file(dir_ / "cli-1.log", content);
      });
  std::cout << "kills after the copy was complete: " << compressed << " of 100\n";
}

TEST_F(RelayLog, APoisonedLockDropsEveryLine) {
  SessionLog log(environment());
  ASSERT_TRUE(log.init(project_));
  log.log_message("INFO", "before");
  log.poison_for_test();
  log.log_message("INFO", "after");
  log.log_static_message("WARN", "after");
  EXPECT_EQ(read_file(dir_ / "cli.log"), "[1700000000] INFO quillmox: before\n");
}

}  // namespace
}  // namespace quillmox::relay_child
