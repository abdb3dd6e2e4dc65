// The panel's bounds on the shared git runner, against stub git scripts: caps, time-outs, the
// group kill, what git inherits, start failures, decoding, and the project directory check.
#include "desktop/panel/panel_git.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/panel/tests/panel_fixture.hpp"

#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::desktop::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspace::testing::StubGit;

// Set during static initialization, so it holds before the first test body runs. With SIGPIPE
// ignored, writing to a pipe whose reader has gone fails with an error instead of ending the whole
// test program. The comma discards the old handler and yields true.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

GitSetup stub_setup(const StubGit& stub) { return testing::setup_with(stub.environment()); }

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gone, or a zombie waiting for whoever adopted it.
bool process_is_dead(pid_t pid) {
  // A process that no longer exists has no stat file, so the stream fails to open and the text
  // stays empty, which counts as dead.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return true;
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. The state letter is two places after it: in "12 (sleep) Z 1"
  // the parenthesis is at 9 and the Z at 11.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls every 10 ms against a steady clock. The condition is tested before the deadline, so it
// runs at least once even when `most` is zero.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds most = 10s) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(GitRunner, ExactlyTheCapSucceedsAndOneByteMoreFailsOnlyAfterGitHasEnded) {
  StubGit stub;
  const std::string dir = stub.dir().string();
  // The limit is inclusive: exactly kGitOutputCap bytes come back whole, with standard error kept
  // apart from them.
  stub.answer("probe", std::string(kGitOutputCap, 'x'), "note", 0);
  auto run = run_git(stub_setup(stub), dir, {"probe"}, 120);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output.size(), kGitOutputCap);
  EXPECT_EQ(run->errors, "note");
  EXPECT_EQ(run->exit_code, 0);

  stub.answer("probe", std::string(kGitOutputCap + 1, 'x'), "", 0);
  // The stub marks its end after all its output; the failure comes after that.
  stub.run_first("probe", "trap 'echo ended > \"$stub/ended\"' EXIT");
  auto over = run_git(stub_setup(stub), dir, {"probe"}, 120);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "git output exceeded limit");
  // The marker is written only when the stub's shell exits. A runner that gave up on git at the
  // cap could return before the file existed.
  EXPECT_TRUE(fs::exists(stub.dir() / "ended"));

  // Standard error has the same cap, whatever the exit code.
  stub.answer("probe", "", std::string(kGitOutputCap + 1, 'e'), 1);
  // Exit code 1 would otherwise pass through as a normal result; the overflow takes precedence and
  // turns the run into an error.
  EXPECT_EQ(run_git(stub_setup(stub), dir, {"probe"}, 120).error(), "git output exceeded limit");
}

TEST(GitRunner, ATimeOutEndsTheRunWithoutOutputAndKillsGrandchildrenThatHoldThePipes) {
  StubGit stub;
  const std::string dir = stub.dir().string();
  stub.answer("slow", "early output", "", 0);
  stub.sleep_first("slow", "60");
  const auto started = std::chrono::steady_clock::now();
  auto slow = run_git(stub_setup(stub), dir, {"slow"}, 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "git command timed out");
  // The limit is 1 second and the stub sleeps for 60. A bound of 30 leaves room for a loaded
  // machine but still catches a runner that waits for the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // git exits at once, but a helper it left behind keeps standard output open.
  stub.run_first("held", "sleep 30 & echo $! > \"$stub/grandchild\"");
  const auto held_start = std::chrono::steady_clock::now();
  // The background sleep inherits the script's output pipe, so end of file does not come when the
  // script exits. The time limit must therefore cover reading the pipes as well as waiting for
  // git.
  auto held = run_git(stub_setup(stub), dir, {"held"}, 1);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "git command timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - held_start, 30s);
  const pid_t grandchild = std::stoi(stub.file("grandchild"));
  // Polled because a killed process takes a moment to disappear. The run ends after about 1 second
  // and polling lasts 10, short of the sleep's own 30, so a natural end should not be mistaken for
  // the kill.
  EXPECT_TRUE(eventually([&] { return process_is_dead(grandchild); }));
}

TEST(GitRunner, GitGetsTheDesktopEnvironmentWithPromptsOffNoInputAndNoTerminal) {
  StubGit stub;
  // tty examines its standard input, so its message shows what git would find there if it tried to
  // prompt.
  stub.run_first("probe", "tty > \"$stub/tty.log\" 2>&1");
  auto run = run_git(stub_setup(stub), stub.dir().string(), {"probe", "a b", ""}, 120);
  ASSERT_TRUE(run) << run.error();
  const std::string env = stub.file("env.log");
  EXPECT_NE(env.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(env.find("GCM_INTERACTIVE=Never\n"), std::string::npos);
  EXPECT_NE(env.find("GIT_OPTIONAL_LOCKS=0\n"), std::string::npos);
  EXPECT_NE(env.find("LANG=C.UTF-8\n"), std::string::npos);
  EXPECT_EQ(env.find("QUILLMOX_GUI_"), std::string::npos);
  EXPECT_EQ(stub.file("stdin.log"), "/dev/null\n");
  EXPECT_EQ(stub.file("tty.log"), "not a tty\n");
  // The brackets make argument borders visible: "a b" stays one argument and the empty one is
  // still passed.
  EXPECT_EQ(stub.argv_log().back(), "[probe] [a b] []");
}

TEST(GitRunner, StartFailures) {
  // The setup's PATH points to no real directory while "/" exists, so the program lookup is the
  // only thing that can fail here.
  platform::Environment no_git;
  no_git.set("PATH", "/nonexistent-qm");
  const GitSetup missing = testing::setup_with(no_git);
  EXPECT_EQ(run_git(missing, "/", {"status"}, 120).error(), "git_not_installed");
  EXPECT_EQ(run_git_checked(missing, "/", {"status"}).error(), "git_not_installed");

  // A missing working directory is the system's description, never a missing git.
  StubGit stub;
  // A missing program and a missing working directory both give the same system error, number 2,
  // so the runner has to tell the two apart.
  auto gone = run_git(stub_setup(stub), "/nonexistent-qm/dir", {"status"}, 120);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
}

TEST(GitRunner, ExitCodesPassThroughAndCheckedRunsAnswerTheUntrimmedStandardError) {
  StubGit stub;
  const std::string dir = stub.dir().string();
  stub.answer("fails", "out\n", "  fatal: no\n", 1);
  auto run = run_git(stub_setup(stub), dir, {"fails"}, 120);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->output, "out\n");
  EXPECT_EQ(run->errors, "  fatal: no\n");
  // The checked run turns a non-zero exit into an error holding the raw standard error; "out\n" is
  // dropped. git_error_text, by contrast, removes the surrounding white space.
  EXPECT_EQ(run_git_checked(stub_setup(stub), dir, {"fails"}).error(), "  fatal: no\n");
  EXPECT_EQ(git_error_text(*run), "fatal: no");

  stub.answer("quiet", "", "", 128);
  // A failure may carry an empty text, so callers must test for the error itself and not for a
  // non-empty message.
  EXPECT_EQ(run_git_checked(stub_setup(stub), dir, {"quiet"}).error(), "");

  // Byte ff is never valid in UTF-8, and c3 opens a two-byte sequence that the end cuts off; each
  // becomes one replacement character. The literal is split because "\xffb" would be read as a
  // single hex escape.
  stub.answer("bytes",
              "a\xff"
              "b\xc3",
              "", 0);
  EXPECT_EQ(run_git_checked(stub_setup(stub), dir, {"bytes"}).value(), "a\uFFFDb\uFFFD");
}

TEST(GitRunner, OutputTextIsLossyAndCutToWholeCharactersWithinTheCap) {
  EXPECT_EQ(git_output_text("caf\xc3\xa9 \xfe"), "caf\u00e9 \uFFFD");
  EXPECT_EQ(git_output_text(""), "");
  // Each invalid byte grows to three: the text stops at the last whole character that fits.
  const std::string grown = git_output_text(std::string(700000, '\xff'));
  // 699050 replacement characters take 2,097,150 bytes; one more would end at 2,097,153, past the
  // cap, so it is left out whole.
  EXPECT_EQ(grown.size(), 699050u * 3);
  EXPECT_EQ(git_output_text(std::string(kGitOutputCap, 'a')).size(), kGitOutputCap);
}

TEST(GitRunner, ProjectDirectoryIsCanonicalAndMustBeADirectory) {
  StubGit stub;
  // The expected paths are built from the canonical form, so the comparisons hold even if the
  // temporary directory is itself reached through a symbolic link.
  const fs::path dir = fs::canonical(stub.dir());
  fs::create_directories(dir / "sub");
  write_file(dir / "file.txt", "x");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  EXPECT_EQ(resolve_git_project_dir((dir / "link" / ".." / "sub").string()).value(),
            (dir / "sub").string());
  EXPECT_EQ(resolve_git_project_dir((dir / "link").string()).value(), (dir / "sub").string());
  // The file exists and so resolves; it is the separate directory check that refuses it. The
  // missing path below already fails at resolving and gets the system's text.
  EXPECT_EQ(resolve_git_project_dir((dir / "file.txt").string()).error(),
            "project path is not a directory");
  EXPECT_EQ(resolve_git_project_dir((dir / "missing").string()).error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quillmox::desktop::panel
