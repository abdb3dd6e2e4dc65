/*
 * Runs real programs such as sh, cat and env as children over pipes and checks what comes back.
 * Most cases build a ChildCommand, pass it through capture() and compare output, errors, status
 * and flags; the last two use spawn_piped and handle the pipe ends themselves. Scripts that leave
 * a process in the background print its pid, which the test then watches until that process ends.
 * Several cases finish by checking that the test process has no child left, so a child left
 * unreaped by an earlier case in the same process fails them too.
 */
#include "platform/piped_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.hpp"

namespace quillmox::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

ChildCommand shell(const std::string& script) {
  ChildCommand command("sh");
  command.args({"-c", script});
  return command;
}

// A failed run is recorded as a test failure and replaced by an empty CapturedRun, so the caller's
// comparisons still have an object to work on. The error text is evaluated only on failure, so
// error() is not called on a successful run.
CapturedRun capture(const ChildCommand& command, const CaptureOptions& options = {}) {
  auto run = run_captured(command, options);
  EXPECT_TRUE(run) << run.error().error.full_text();
  return run ? std::move(*run) : CapturedRun{};
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled; a zombie still counts
// as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits for a process that is not our child to end; a generous bound, not a measurement.
bool wait_for_end_of_non_child(pid_t pid) {
  // A pidfd becomes readable when its process ends, and unlike waitpid it does not require being
  // the parent. ESRCH means that the process has already gone, which counts as success.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd fd{pidfd, POLLIN, 0};
  // The bound is 20 seconds; a time-out gives 0 and an error gives -1, and both are returned as
  // false.
  const int ready = poll(&fd, 1, 20000);
  close(pidfd);
  return ready == 1;
}

pid_t first_number(const std::string& text) { return std::atoi(text.c_str()); }

// Tells three states apart without blocking: waitpid gives 0 while a child still runs, a pid if a
// zombie was waiting, and -1 with ECHILD only when there is no child at all.
void expect_no_child_left() {
  int ignored = 0;
  EXPECT_EQ(waitpid(-1, &ignored, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

fs::path write_file(const fs::path& path, const std::string& content, fs::perms perms) {
  // The temporary stream is closed at the end of this statement, so the content is written before
  // the permissions may take write access away.
  std::ofstream(path) << content;
  fs::permissions(path, perms);
  return path;
}

TEST(PipedChild, CapturesBothStreamsAndTheExitCode) {
  const CapturedRun run = capture(shell("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(run.output, "out");
  EXPECT_EQ(run.errors, "err");
  EXPECT_EQ(run.status, (ExitStatus{3, std::nullopt}));
  EXPECT_FALSE(run.timed_out || run.drain_cut_short || run.output_truncated);
}

TEST(PipedChild, TheNameShownIsTheChildsOwnNameWhileTheProgramRuns) {
  // sh -c without further operands sets $0 to its own argv[0].
  EXPECT_EQ(capture(shell("echo $0")).output, "sh\n");
  ChildCommand named = shell("echo $0");
  named.name_shown("tool-name");
  EXPECT_EQ(capture(named).output, "tool-name\n");
}

TEST(PipedChild, SignalDeathsGiveOneHundredTwentyEightPlusTheSignal) {
  // The shell signals itself through $$, so it truly dies by the signal: 128 + 9 = 137 for KILL
  // and 128 + 15 = 143 for TERM.
  EXPECT_EQ(capture(shell("kill -KILL $$")).status, (ExitStatus{137, "signal 9 (SIGKILL)"}));
  EXPECT_EQ(capture(shell("kill -TERM $$")).status.code, 143u);
  expect_no_child_left();
}

TEST(PipedChild, InputBytesAreWrittenWhileTheOutputIsDrained) {
  // Far beyond both pipe buffers: writing all input first would deadlock against cat's output.
  std::string input;
  // The pattern repeats every 251 bytes, which shares no factor with power-of-two buffer sizes, so
  // a lost, doubled or swapped block shifts it and breaks the comparison.
  for (std::size_t i = 0; i < 3 * 1024 * 1024; ++i) input.push_back(static_cast<char>(i % 251));
  CaptureOptions options;
  options.input = input;
  const CapturedRun run = capture(ChildCommand("cat"), options);
  EXPECT_EQ(run.output.size(), input.size());
  // Compared as a bool so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(run.output == input);
  EXPECT_EQ(run.input_error, 0);

  // A child that reads nothing: the rest of the input is dropped without a signal, and the
  // caller learns that it did not arrive.
  options.input = std::string(1024 * 1024, 'x');
  const CapturedRun unread = capture(shell("exit 0"), options);
  EXPECT_EQ(unread.status.code, 0u);
  EXPECT_EQ(unread.input_error, EPIPE);
  options.input = std::string();
  const CapturedRun empty = capture(ChildCommand("cat"), options);
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(empty.input_error, 0);
}

TEST(PipedChild, StandardInputIsTheNullDeviceAndThereIsNoTerminal) {
  const CapturedRun fd0 = capture(ChildCommand("readlink").arg("/proc/self/fd/0"));
  EXPECT_EQ(fd0.output, "/dev/null\n");
  EXPECT_EQ(capture(ChildCommand("tty")).output, "not a tty\n");

  // Its own session: the process leads it (field 6 of stat is the session id).
  std::istringstream stat(capture(ChildCommand("cat").arg("/proc/self/stat")).output);
  // Reading by blanks works because the name field is "(cat)"; a program name with a space in it
  // would shift the fields after it.
  std::string pid, name, state, parent, group, session;
  stat >> pid >> name >> state >> parent >> group >> session;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(group, pid);

  // With new_session off the child must stay in the session of the test process, which getsid(0)
  // names.
  CaptureOptions shared_session;
  shared_session.new_session = false;
  std::istringstream inherited(
      capture(ChildCommand("cat").arg("/proc/self/stat"), shared_session).output);
  inherited >> pid >> name >> state >> parent >> group >> session;
  EXPECT_EQ(session, std::to_string(getsid(0)));
}

TEST(PipedChild, AFloodOnBothStreamsStopsAtTheCapsWithoutADeadlock) {
  CaptureOptions options;
  // Each stream carries 8,000,000 bytes, far past its cap. Bytes over the cap still have to be
  // read and dropped, even with a cap of 0, or the writers would block on full pipes and the
  // script's wait would not finish.
  options.output_cap = 1000;
  options.errors_cap = 0;
  const CapturedRun run = capture(
      shell("head -c 8000000 /dev/zero & head -c 8000000 /dev/zero >&2; wait; echo done >&2"),
      options);
  EXPECT_EQ(run.output, std::string(1000, '\0'));
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(run.output_truncated);
  EXPECT_TRUE(run.errors_truncated);
  EXPECT_EQ(run.status.code, 0u);

  // Five bytes under a cap of five are complete: output counts as truncated only when something
  // was dropped, not when the cap is just reached.
  options.output_cap = 5;
  const CapturedRun exact = capture(shell("printf 12345"), options);
  EXPECT_EQ(exact.output, "12345");
  EXPECT_FALSE(exact.output_truncated);
}

TEST(PipedChild, ATimeOutKillsTheWholeGroupAndReturnsSoon) {
  CaptureOptions options;
  options.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  // The script prints the background pid before its own long sleep, so the pid is captured
  // although the run is cut off after 300 ms.
  const CapturedRun run = capture(shell("sleep 10 & echo $!; sleep 10"), options);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.status.code, 137u);
  EXPECT_LT(took, 5s) << "far below the child's own ten seconds";
  const pid_t grandchild = first_number(run.output);
  ASSERT_GT(grandchild, 0) << run.output;
  // Killing only the shell would leave this sleep running for its ten seconds; its early end shows
  // that the signal reached the group. It is not our child, so waitpid cannot be used for it.
  EXPECT_TRUE(wait_for_end_of_non_child(grandchild));
  expect_no_child_left();
}

TEST(PipedChild, AnExitedChildIsNeverReportedAsTimedOut) {
  CaptureOptions options;
  options.timeout = 10s;
  const CapturedRun run = capture(shell("echo quick"), options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.output, "quick\n");
}

TEST(PipedChild, AGrandchildHoldingThePipesEndsTheReadAfterTheExit) {
  // The drain after the exit runs out: our ends close, the grandchild is left alone.
  CaptureOptions options;
  // The background sleep inherits the output pipe, so the end of the stream would come only after
  // 30 seconds. The shell exits at once, and the 200 ms limit is what ends the read.
  options.drain_after_exit = 200ms;
  const CapturedRun left = capture(shell("sleep 30 & echo $!; exit 4"), options);
  EXPECT_TRUE(left.drain_cut_short);
  EXPECT_FALSE(left.timed_out);
  EXPECT_EQ(left.status.code, 4u);
  const pid_t grandchild = first_number(left.output);
  ASSERT_GT(grandchild, 0);
  // Checked before the kill below, which is there only to remove the process.
  EXPECT_TRUE(process_alive(grandchild));
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(wait_for_end_of_non_child(grandchild));

  // The time-out comes first: the group, grandchild included, is killed.
  options.drain_after_exit = 30s;
  // The limits are now the other way round: 300 ms runs out long before the 30 s drain. Because of
  // the >&2 the sleep holds only the errors pipe, so one open stream is enough to keep the run
  // going.
  options.timeout = 300ms;
  const CapturedRun killed = capture(shell("sleep 30 >&2 & echo $!; exit 0"), options);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.status.code, 0u) << "the child itself had exited";
  const pid_t second = first_number(killed.output);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(wait_for_end_of_non_child(second));
  expect_no_child_left();
}

TEST(PipedChild, FailedStartsSayWhichStepFailed) {
  TempDir dir("qm-piped");
  // The file exists but has no execute permission, so finding it and failing to run it gives
  // EACCES, as opposed to the ENOENT of a name that is not found.
  const fs::path plain = write_file(dir.path() / "git", "#!/bin/sh\n", fs::perms::owner_read);
  const char* only_plain[] = {nullptr, nullptr};
  // Owns the characters that only_plain points at, so it has to live until from_entries has read
  // the array.
  const std::string plain_path = "PATH=" + dir.path().string();
  only_plain[0] = plain_path.c_str();
  const char* empty_path[] = {"PATH=", nullptr};

  // A missing directory gives ENOENT just as a missing program does; only the error kind and the
  // longer text tell the two apart.
  ChildCommand missing_directory("true");
  missing_directory.cwd((dir.path() / "missing").string());
  struct Case {
    ChildCommand command;
    ChildErrorKind kind;
    int os_code;
    std::string text;
  } cases[] = {
      {ChildCommand("quillmox-no-such-program"), ChildErrorKind::kProgramNotFound, ENOENT,
       "No such file or directory (os error 2)"},
      {ChildCommand("git").base_environment(Environment::from_entries(empty_path)),
       ChildErrorKind::kProgramNotFound, ENOENT, "No such file or directory (os error 2)"},
      {ChildCommand((dir.path() / "absent").string()), ChildErrorKind::kProgramNotFound, ENOENT,
       "No such file or directory (os error 2)"},
      {ChildCommand("git").base_environment(Environment::from_entries(only_plain)),
       ChildErrorKind::kStartFailed, EACCES, "Permission denied (os error 13)"},
      {ChildCommand(plain.string()), ChildErrorKind::kStartFailed, EACCES,
       "Permission denied (os error 13)"},
      {missing_directory, ChildErrorKind::kStartFailed, ENOENT,
       "failed to change to the working directory " + (dir.path() / "missing").string() +
           ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // Calls run_captured directly, because capture() would record each of these expected failures
    // as a test failure.
    auto run = run_captured(c.command);
    ASSERT_FALSE(run) << c.text;
    EXPECT_EQ(run.error().kind, c.kind) << c.text;
    EXPECT_EQ(run.error().os_code, c.os_code) << c.text;
    EXPECT_EQ(run.error().error.full_text(), c.text);
  }
  expect_no_child_left();
}

TEST(PipedChild, EnvironmentIsTheBaseWithEditsAndBridgeVariablesOnlyWhenKept) {
  // The desktop host variables never pass, not even to a child that keeps the bridge variables.
  const char* base_entries[] = {"PATH=/usr/bin:/bin",
                                "KEEP=1",
                                "QUILLMOX_DESKTOP_HOST=loopback",
                                "DROP=2",
                                "QUILLMOX_GUI_STATE_TOKEN=secret",
                                "QUILLMOX_LOOPBACK_RECORD=/tmp/record",
                                nullptr};
  // The comparison covers the order as well: the surviving base entries come first in their own
  // sequence, followed by the added ones.
  ChildCommand command("env");
  command.base_environment(Environment::from_entries(base_entries));
  command.env_remove("DROP");
  command.env("ADDED", "x");
  EXPECT_EQ(capture(command).output, "PATH=/usr/bin:/bin\nKEEP=1\nADDED=x\n");

  // Keeping the bridge variables brings back the state token from the base and lets the added
  // session id through, while the loopback and desktop host entries stay out, whether they come
  // from the base or from an edit.
  command.env("QUILLMOX_GUI_SESSION_ID", "s1");
  command.env("QUILLMOX_LOOPBACK_PORT", "8123");
  command.keep_gui_bridge_variables();
  EXPECT_EQ(capture(command).output,
            "PATH=/usr/bin:/bin\nKEEP=1\nQUILLMOX_GUI_STATE_TOKEN=secret\nADDED=x\n"
            "QUILLMOX_GUI_SESSION_ID=s1\n");
}

TEST(PipedChild, ChildGetsOnlyItsStandardDescriptorsAndDefaultSignals) {
  // An ignored signal stays ignored across exec, and a descriptor without close-on-exec is
  // inherited, so the child would show both unless the spawn resets them. Both are undone before
  // the results are compared, so that a failed check does not leave them behind for later cases.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  const int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  const CapturedRun descriptors = capture(shell("ls -1 /proc/$$/fd"));
  const CapturedRun status = capture(ChildCommand("grep").arg("SigIgn").arg("/proc/self/status"));
  close(leaked);
  sigaction(SIGPIPE, &previous, nullptr);

  EXPECT_EQ(descriptors.output, "0\n1\n2\n");
  const std::string& text = status.output;
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13 on Linux, so bit
  // 12 (0x1000) must be clear.
  const unsigned long long ignored = std::stoull(text.substr(text.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << text;
}

TEST(PipedChild, WorkingDirectoryIsUsed) {
  TempDir dir("qm-piped");
  ChildCommand command("pwd");
  // Both pwd -P and canonical resolve symbolic links, so the paths agree even when the temporary
  // directory is reached through one.
  command.arg("-P").cwd(dir.path().string());
  EXPECT_EQ(capture(command).output, fs::canonical(dir.path()).string() + "\n");
}

// ---- the long-lived form ----

std::string read_to_end(PipeReader& reader) {
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    auto got = reader.read(buffer);
    EXPECT_TRUE(got) << got.error().full_text();
    // A read of zero bytes is the end of the stream. An error leaves the loop too, once the line
    // above has recorded it, so a broken reader cannot loop forever.
    if (!got || *got == 0) return text;
    text.append(buffer.data(), *got);
  }
}

TEST(PipedChild, ALongLivedChildTalksThroughItsPipeEnds) {
  PipedOptions options;
  options.input = ChildStream::kPipe;
  options.errors = ChildStream::kNullDevice;
  options.die_with_parent = true;
  std::optional<PipedChild> piped;
  // Started from a thread that ends at once: the parent-death hook follows the spawner thread.
  std::thread([&] {
    auto spawned = spawn_piped(shell("read line; echo \"got $line\"; echo hidden >&2"), options);
    // A failed assertion returns only from the lambda; piped then stays empty and the check after
    // the join stops the test.
    ASSERT_TRUE(spawned) << spawned.error().error.full_text();
    piped = std::move(*spawned);
  }).join();
  ASSERT_TRUE(piped && piped->input && piped->output);
  EXPECT_FALSE(piped->errors);
  ASSERT_TRUE(piped->input->write_all("x\n"));
  // Reading to the end works before the wait because the shell exits after its two echoes and
  // thereby closes its side of the pipe.
  EXPECT_EQ(read_to_end(*piped->output), "got x\n");
  EXPECT_EQ(piped->child.wait(), (ExitStatus{0, std::nullopt}));

  // Writing to a child that has gone fails with EPIPE instead of a signal.
  auto write = piped->input->write_all(std::string(1024 * 1024, 'y'));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().os_code(), EPIPE);
}

TEST(PipedChild, KillEndsAStreamingChildAndItsGroup) {
  PipedOptions options;
  options.input = ChildStream::kPipe;
  auto piped = spawn_piped(shell("sleep 30 & echo $!; read line"), options);
  ASSERT_TRUE(piped);
  std::array<char, 64> buffer;
  auto got = piped->output->read(buffer);
  ASSERT_TRUE(got && *got > 0);
  const pid_t grandchild = first_number(std::string(buffer.data(), *got));
  // The shell is blocked in read on the input pipe, whose other end piped keeps open, so it must
  // still be running here.
  EXPECT_EQ(piped->child.try_wait(), std::nullopt);
  ASSERT_TRUE(piped->child.killer().kill());
  EXPECT_EQ(piped->child.wait()->code, 137u);
  EXPECT_TRUE(wait_for_end_of_non_child(grandchild));
  expect_no_child_left();
}

}  // namespace
}  // namespace quillmox::platform
