/*
 * Starts a helper script in place of a real URL opener and compares what the script saw of its own
 * process with what launch_detached is meant to arrange. The script learns from an environment
 * variable where to write a JSON record, and the test polls for that file before parsing it. The
 * second case expects a failed start to come back as an error with the system's own text.
 */
#include "platform/open_url.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::platform {
namespace {

std::filesystem::path fake_opener() {
  return std::filesystem::path(std::getenv("QUILLMOX_SOURCE_DIR")) /
         "platform/tests/helpers/fake_opener.py";
}

template <class Condition>
bool wait_until(Condition condition) {
  // The condition is tried before the deadline is looked at, so one that already holds returns
  // true without sleeping.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(LaunchDetached, PassesTheUrlAsOneArgumentAndLetsTheOpenerOutliveUs) {
  testing::TempDir dir;
  auto record = dir.path() / "record.json";
  ::setenv("FAKE_OPENER_RECORD", record.c_str(), 1);
  // Blanks, quotes, semicolon and $(...) would be split or run if the URL passed through a shell,
  // so the exact comparison below rules a shell out.
  const std::string url = "https://a.example/p?x=1&y=2;z=$(touch /tmp/no)'\"%20#f";

  ASSERT_TRUE(launch_detached(fake_opener(), {url}));  // returns while the opener sleeps
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(record); }));

  auto parsed = base::json::parse(testing::read_file(record));
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& argv = parsed->find("argv")->items();
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_EQ(argv[0].as_string(), url);
  EXPECT_EQ(parsed->find("pdeathsig")->as_number().u, 0u);
  EXPECT_TRUE(parsed->find("session_leader")->as_bool());
  EXPECT_TRUE(parsed->find("stdin_is_devnull")->as_bool());

  // Once it ends, the reaper collects it: no zombie stays in the process table.
  auto pid = static_cast<pid_t>(parsed->find("pid")->as_number().u);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST(LaunchDetached, AMissingProgramGivesTheSystemText) {
  auto started = launch_detached("/nonexistent/xdg-open", {"https://a.example/"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quillmox::platform
