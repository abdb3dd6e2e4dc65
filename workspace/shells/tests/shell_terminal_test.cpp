// Workspace shells on a real pseudo-terminal running /bin/sh: the interpreter's environment and
// size, its end by exit, by close and with a background job holding the terminal, and a flood
// that nobody reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/process_table.hpp"
#include "platform/tests/temp_dir.hpp"
#include "workspace/shells/shell_manager.hpp"

namespace quillmox::workspace {
namespace {

using protocol::WorkspaceErrorCode;

platform::Environment shell_environment() {
  platform::Environment env;
  env.set("SHELL", "/bin/sh");
  env.set("PATH", "/usr/bin:/bin");
  env.set("HOME", "/tmp");
  env.set("PS1", "$ ");
  env.set("COLUMNS", "7");
  env.set("LINES", "9");
  env.set("QUILLMOX_GUI_STATE_TOKEN", "secret");
  return env;
}

std::size_t thread_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

class ShellTerminal : public ::testing::Test {
 protected:
  // Polls until the shell's output holds `marker` (or its end is seen); gives all output.
  std::string output_until(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (ShellEvent& event : manager.poll_shell_events()) {
        events.push_back(event);
        if (auto* output = std::get_if<shell_event::Output>(&event))
          seen.append(output->bytes.begin(), output->bytes.end());
        if (std::holds_alternative<shell_event::Exit>(event)) ended = true;
      }
      if (seen.find(marker) != std::string::npos || ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
  }
  void type(const std::string& line) {
    ASSERT_TRUE(
        manager.write_active_shell_input(std::vector<std::uint8_t>(line.begin(), line.end())));
  }

  platform::testing::TempDir dir{"qm-shell"};
  ShellManager manager{
      ShellManagerOptions{dir.path().string(), "id", pty_shell_launcher(), shell_environment()}};
  std::vector<ShellEvent> events;
  std::string seen;
  bool ended = false;
};

TEST_F(ShellTerminal, ASizeOfZeroIsOneByOne) {
  ASSERT_TRUE(manager.create_workspace_shell(0, 0));
  // The shell fills in the brackets; the echo of the typed line shows the command itself.
  type("echo \"[$(stty size)]\"\n");
  EXPECT_NE(output_until("[1 1]").find("[1 1]"), std::string::npos) << seen;
}

TEST_F(ShellTerminal, TheInterpreterEnvironmentAndWorkingDirectory) {
  ASSERT_TRUE(manager.create_workspace_shell(80, 24));
  type("env; echo \"cwd=[$(pwd)]\"; echo END-$((40+2))\n");
  const std::string out = output_until("END-42");
  EXPECT_NE(out.find("TERM=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("COLORTERM=truecolor"), std::string::npos);
  EXPECT_NE(out.find("LANG=C.UTF-8"), std::string::npos);  // no locale was chosen
  EXPECT_EQ(out.find("COLUMNS="), std::string::npos);
  EXPECT_EQ(out.find("LINES="), std::string::npos);
  EXPECT_EQ(out.find("QUILLMOX_GUI_"), std::string::npos);
  EXPECT_NE(out.find("cwd=[" + dir.path().string() + "]"), std::string::npos);
}

TEST_F(ShellTerminal, AChosenLocaleIsKept) {
  platform::Environment env = shell_environment();
  env.set("LC_CTYPE", "C");
  ShellLaunch launch{"/", {80, 24}, env};
  const platform::Environment final_env = workspace_shell_command(launch).final_environment();
  EXPECT_FALSE(final_env.get("LANG").has_value());
  EXPECT_EQ(workspace_shell_command(launch).program(), "/bin/sh");
  EXPECT_TRUE(workspace_shell_command(launch).arguments().empty());
}

TEST_F(ShellTerminal, ExitGivesStartedOutputAndExitThenTheShellIsGone) {
  ASSERT_TRUE(manager.create_workspace_shell(80, 24));
  type("exit\n");
  output_until("never printed");
  ASSERT_TRUE(ended) << seen;
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<shell_event::Started>(events.front()));
  EXPECT_TRUE(std::holds_alternative<shell_event::Exit>(events.back()));
  EXPECT_FALSE(std::get<shell_event::Exit>(events.back()).code.has_value());
  EXPECT_TRUE(manager.list_shells().empty());
  EXPECT_TRUE(manager.poll_shell_events().empty());
}

TEST_F(ShellTerminal, CloseGivesExitFirstAndASecondCloseIsNotFound) {
  WorkspaceResult<ShellSnapshot> created = manager.create_workspace_shell(80, 24);
  ASSERT_TRUE(created);
  const std::string id = created->descriptor.shell_id;
  ASSERT_TRUE(manager.close_shell(id));
  const std::vector<ShellEvent> after = manager.poll_shell_events();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(std::get<shell_event::Exit>(after.front()).shell_id, id);
  EXPECT_EQ(manager.close_shell(id).error().code, WorkspaceErrorCode::kNotFound);
}

TEST_F(ShellTerminal, ABackgroundJobHoldingTheTerminalDoesNotKeepTheShellAlive) {
  ASSERT_TRUE(manager.create_workspace_shell(80, 24));
  type("sleep 30 & exit\n");
  output_until("never printed");
  ASSERT_TRUE(ended) << seen;
  WorkspaceResult<ShellSnapshot> next = manager.create_workspace_shell(80, 24);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(next->descriptor.exited);
}

// Whether `pid` has ended (gone, or a zombie its new parent has yet to reap), waited for up to
// ten seconds.
bool ends_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const auto entry = platform::parse_proc_stat(text);
    if (!entry || entry->is_gone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A background job runs in a process group of its own (job control on); whether the shell is
// closed or exits by itself, the job ends with it.
TEST_F(ShellTerminal, BackgroundJobsEndWithTheShell) {
  for (const bool close : {true, false}) {
    seen.clear();
    ended = false;
    (void)manager.poll_shell_events();  // the previous shell's exit
    ASSERT_TRUE(manager.create_workspace_shell(80, 24));
    // The echo of the typed line holds neither the job's id nor 42.
    type("set -m; sleep 1000 & echo JOB=$!:$((6*7))\n");
    const std::string out = output_until(":42\r\n");
    const auto at = out.rfind("JOB=");
    ASSERT_NE(at, std::string::npos) << out;
    const pid_t job = std::stoi(out.substr(at + 4));
    ASSERT_GT(job, 1) << out;
    if (close) {
      ASSERT_TRUE(manager.close_active_shell());
    } else {
      type("exit\n");
      output_until("never printed");
      ASSERT_TRUE(ended) << seen;
    }
    EXPECT_TRUE(ends_soon(job)) << (close ? "closed" : "exited");
    ::kill(job, SIGKILL);  // a failed case leaves nothing behind
  }
}

TEST_F(ShellTerminal, AFloodNobodyReadsWaitsInSixtyFourChunksAndCloseEndsTheReader) {
  WorkspaceResult<ShellSnapshot> created = manager.create_workspace_shell(80, 24);
  ASSERT_TRUE(created);
  const std::string id = created->descriptor.shell_id;
  type("yes\n");
  auto seq = [&] {
    return manager.find_shell(id)
        .value()
        ->descriptor.with([](auto& d) { return d.last_output_seq; })
        .value();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seq() < 65 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 64 chunks wait and the 65th is held by the reader's send; nothing more is read.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(seq(), 65u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The shell's reader, its waiter and its input writer go with it.
  const std::size_t threads_after = thread_count() - 3;
  ASSERT_TRUE(manager.close_shell(id));
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (thread_count() > threads_after && std::chrono::steady_clock::now() < back)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(thread_count(), threads_after);
}

// Input for a shell that is not reading waits in the shell's queue: the caller (the relay
// writer, in the session) goes on at once. Here the caller itself must let the shell go on, so
// a write that waited for the shell would never return.
TEST_F(ShellTerminal, InputForAShellThatDoesNotReadNeverHoldsTheCaller) {
  const std::string fifo = (dir.path() / "gate").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(manager.create_workspace_shell(80, 24));
  type("cat " + fifo + " > /dev/null; wc -c\n");
  std::string paste;
  for (int i = 0; i < 1024; ++i) paste += std::string(99, 'a') + "\n";  // far beyond the terminal's
  type(paste);
  type("\x04");
  const int gate = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // lets cat end
  ASSERT_GE(gate, 0);
  ::close(gate);
  EXPECT_NE(output_until("102400").find("102400"), std::string::npos)
      << seen.substr(seen.size() - 200);
}

}  // namespace
}  // namespace quillmox::workspace
