/*
 * Runs real programs on pseudo-terminals and checks their size, environment, output, exit status
 * and the ways of ending them. start() opens a pair, spawns the child on the slave, gives that
 * slave up and returns master, child and reader; a test then reads up to a marker or to the end
 * and waits for the child. The terminal turns a line feed into carriage return and line feed, so
 * tests wait for "\r\n" or strip the carriage returns. Background jobs print their pid and are
 * watched through a pidfd, since they are not children of the test.
 */
#include "platform/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_environment.hpp"

namespace quillmox::platform {
namespace {

namespace fs = std::filesystem;

// Holds the master together with the child and the reader, so the terminal stays open for as long
// as a test uses the child.
struct Running {
  PtyMaster master;
  PtyChild child;
  PtyReader reader;
};

Running start(PtyCommand command, base::TerminalGrid size = {80, 24}) {
  auto pair = open_pty(size);
  EXPECT_TRUE(pair) << pair.error().full_text();
  auto child = pair->slave.spawn(command);
  EXPECT_TRUE(child) << child.error().full_text();
  { PtySlave released = std::move(pair->slave); }
  // The slave moved away above is gone by now. If this process still held it open, the reader
  // would not come to an end when the child exits.
  auto reader = pair->master.try_clone_reader();
  EXPECT_TRUE(reader);
  return Running{std::move(pair->master), std::move(*child), std::move(*reader)};
}

PtyCommand shell(const std::string& script) {
  PtyCommand command("sh");
  command.args({"-c", script});
  return command;
}

// Reads until `needle` has arrived (or, with an empty needle, until the end).
std::string read_until(PtyReader& reader, std::string_view needle = {}) {
  std::string output;
  std::array<char, 8192> buffer;
  for (;;) {
    auto got = reader.read(buffer);
    EXPECT_TRUE(got) << got.error().full_text();
    if (!got || *got == 0) return output;
    output.append(buffer.data(), *got);
    // Searches everything read so far because the needle may be split between two reads. The
    // result can hold more than the needle if more had arrived.
    if (!needle.empty() && output.find(needle) != std::string::npos) return output;
  }
}

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Reads to the end before waiting: a child with more output than the terminal buffers would block
// while writing, and a wait placed first would never return.
std::string run_to_end(PtyCommand command, base::TerminalGrid size = {80, 24}) {
  Running running = start(std::move(command), size);
  std::string output = read_until(running.reader);
  EXPECT_TRUE(running.child.wait());
  return without_carriage_returns(output);
}

int open_descriptor_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quillmox-pty-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& content, fs::perms perms) const {
    const fs::path file = path_ / name;
    // The stream closes at the end of this statement, before the permissions below may remove
    // write access.
    std::ofstream(file) << content;
    fs::permissions(file, perms);
    return file;
  }

 private:
  fs::path path_;
};

bool wait_for_exit_of_non_child(pid_t pid) {
  // A pidfd allows waiting for a process that is not our child. If it has already gone, the open
  // fails with ESRCH, which counts as an exit.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd fd{pidfd, POLLIN, 0};
  const int ready = poll(&fd, 1, 20000);  // a generous deadline, not a measurement
  close(pidfd);
  return ready == 1;
}

TEST(Pty, SttySeesTheOpenSizeAndAResize) {
  // stty prints rows before columns while the grid is given as columns then rows, so {80, 24}
  // reads back as "24 80" and {120, 40} as "40 120".
  EXPECT_EQ(run_to_end(PtyCommand("stty").arg("size"), {80, 24}), "24 80\n");

  Running running = start(
      shell("trap 'stty size; exit 0' WINCH; echo ready; while :; do sleep 0.05; done"), {80, 24});
  // The trap must be in place before the resize, because WINCH is ignored by default and the
  // script would then loop forever. The short sleeps in its loop let the shell get round to the
  // trap.
  read_until(running.reader, "ready\r\n");
  ASSERT_TRUE(running.master.resize({120, 40}));
  EXPECT_NE(read_until(running.reader, "40 120\r\n").find("40 120"), std::string::npos);
  EXPECT_EQ(running.child.wait(), (ExitStatus{0, std::nullopt}));
}

TEST(Pty, EnvironmentIsTheBaseWithEditsInOrderAndNoBridgeVariables) {
  const char* base_entries[] = {"PATH=/usr/bin:/bin",
                                "KEEP=1",
                                "DROP=2",
                                "REPLACE=old",
                                "QUILLMOX_GUI_STATE_TOKEN=secret",
                                nullptr};
  PtyCommand command("env");
  command.base_environment(Environment::from_entries(base_entries));
  // Edits are applied in the order given: REPLACE changes its value but keeps its place, LATER is
  // set and then removed, and BACK is removed and then set again, so it stays. An empty value is
  // still an entry. The GUI variables disappear from the base and from the edits alike.
  command.env("REPLACE", "new");
  command.env_remove("DROP");
  command.env("LATER", "first");
  command.env_remove("LATER");
  command.env("BACK", "gone");
  command.env_remove("BACK");
  command.env("BACK", "again");
  command.env("EMPTY", "");
  command.env("QUILLMOX_GUI_SESSION_ID", "edits cannot bring it back");
  EXPECT_EQ(run_to_end(command), "PATH=/usr/bin:/bin\nKEEP=1\nREPLACE=new\nBACK=again\nEMPTY=\n");
}

TEST(Pty, WorkingDirectoryIsUsedAndPrintedCanonically) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  PtyCommand command("pwd");
  command.arg("-P");
  // The child starts in the directory through the link, and pwd -P prints the real one behind it.
  command.cwd((dir.path() / "link").string());
  EXPECT_EQ(run_to_end(command), fs::canonical(dir.path() / "real").string() + "\n");
}

TEST(Pty, EveryByteArrivesBeforeTheEndOfOutput) {
  TempDir dir;
  std::string pattern;
  // Cycles through the 95 printable characters from space to tilde. With no line feed or control
  // character among them, the terminal passes the bytes on unchanged.
  for (std::size_t i = 0; i < 1024 * 1024; ++i) pattern.push_back(static_cast<char>(' ' + i % 95));
  const fs::path file = dir.write("pattern", pattern, fs::perms::owner_read);
  // The shell exits as soon as dd is done, so the last part of the 1 MiB may still be unread when
  // the child is gone; the comparison shows that none of it is lost.
  Running running = start(shell("dd if='" + file.string() + "' bs=65536 2>/dev/null; exit 0"));
  EXPECT_EQ(read_until(running.reader), pattern);
  // The end stays the end.
  std::array<char, 16> buffer;
  EXPECT_EQ(running.reader.read(buffer), 0u);
  EXPECT_EQ(running.child.wait(), (ExitStatus{0, std::nullopt}));
}

// Whether `pid` came to lead a session of its own (setsid runs just after the fork), waited for
// up to ten seconds.
bool wait_for_own_session(pid_t pid) {
  for (int look = 0; look < 1000; ++look) {
    if (::getsid(pid) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Pty, ReleasingTheMasterEndsReadersWhileABackgroundJobHoldsTheSlave) {
  // The background sleep keeps the slave open for 30 seconds, so the readers cannot end because
  // the last slave closed; release() has to end them.
  Running running = start(shell("sleep 30 & echo \"bg=$!\"; wait"));
  const std::string line = read_until(running.reader, "\r\n");
  // Skips the three characters of the marker; atoi stops at the carriage return after the digits.
  const pid_t background = std::atoi(line.substr(line.find("bg=") + 3).c_str());
  ASSERT_GT(background, 0);
  // A cloned reader must end as well, not only the one made from the master.
  auto second = running.reader.try_clone();
  ASSERT_TRUE(second);

  running.master.release();
  EXPECT_EQ(read_until(running.reader), "");
  EXPECT_EQ(read_until(*second), "");
  EXPECT_FALSE(running.master.try_clone_reader());
  EXPECT_FALSE(running.master.resize({10, 10}));

  ASSERT_TRUE(running.child.kill());
  EXPECT_EQ(running.child.wait()->code, 137u);
  EXPECT_TRUE(wait_for_exit_of_non_child(background));
}

// A job started under job control has a process group of its own, which a kill of the child's
// group alone would miss; the kill ends every group of the child's session.
TEST(Pty, KillEndsEveryProcessGroupOfTheChildsSession) {
  Running running = start(shell("set -m; sleep 1000 & echo \"bg=$!\"; wait"));
  const std::string line = read_until(running.reader, "\r\n");
  const pid_t background = std::atoi(line.substr(line.find("bg=") + 3).c_str());
  ASSERT_GT(background, 0) << line;
  // Checks the premise: if the job shared the child's group, a kill of that group would be enough
  // and the case would prove nothing about the session.
  ASSERT_NE(::getpgid(background), running.child.pid()) << "the job should lead a group";
  ASSERT_TRUE(running.child.kill());
  EXPECT_EQ(running.child.wait()->code, 137u);
  EXPECT_TRUE(wait_for_exit_of_non_child(background));
  ::kill(background, SIGKILL);  // a failed case leaves nothing behind
}

// A grandchild in a session of its own is out of reach of any group or session kill; the tree
// kill finds it through its parent.
TEST(Pty, KillTreeEndsDescendantsInSessionsOfTheirOwn) {
  // The child becomes a sleep itself, so the job's end does not end it first.
  Running running = start(shell("setsid sleep 1000 & echo \"bg=$!\"; exec sleep 1000"));
  const std::string line = read_until(running.reader, "\r\n");
  const pid_t background = std::atoi(line.substr(line.find("bg=") + 3).c_str());
  ASSERT_GT(background, 0) << line;
  // The pid is printed as soon as the job is forked, perhaps before setsid has run. A kill sent
  // that early would find the job still in the child's session and would not test the walk through
  // parents.
  ASSERT_TRUE(wait_for_own_session(background));
  ASSERT_TRUE(running.child.kill_tree());
  EXPECT_EQ(running.child.wait()->code, 137u);
  EXPECT_TRUE(wait_for_exit_of_non_child(background));
  ::kill(background, SIGKILL);
}

// The session's leftovers end with the child when its waiter asks for it, not otherwise.
TEST(Pty, WaitAndEndSessionEndsWhatTheChildLeftRunning) {
  for (const bool end_session : {false, true}) {
    // There is no wait in this script, so the shell exits with 0 at once while its job runs on.
    Running running = start(shell("set -m; sleep 1000 & echo \"bg=$!\""));
    const std::string line = read_until(running.reader, "\r\n");
    const pid_t background = std::atoi(line.substr(line.find("bg=") + 3).c_str());
    ASSERT_GT(background, 0) << line;
    const auto status = end_session ? running.child.wait_and_end_session() : running.child.wait();
    EXPECT_EQ(status->code, 0u);
    if (end_session) {
      EXPECT_TRUE(wait_for_exit_of_non_child(background));
    } else {
      EXPECT_EQ(::kill(background, 0), 0) << "a plain wait leaves the job alone";
    }
    ::kill(background, SIGKILL);
  }
}

TEST(Pty, ExitStatusesOfExitKillAndSignal) {
  EXPECT_EQ(start(shell("exit 3")).child.wait(), (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(start(shell("kill -TERM $$")).child.wait(), (ExitStatus{143, "signal 15 (SIGTERM)"}));

  Running running = start(shell("read line"));
  EXPECT_EQ(running.child.try_wait(), std::nullopt);
  ASSERT_TRUE(running.child.killer().kill());
  const ExitStatus killed{137, "signal 9 (SIGKILL)"};
  EXPECT_EQ(running.child.wait(), killed);
  // The status outlives the reap, so later calls repeat it. A reaped pid can be given to another
  // process, which is why a kill at this point must do nothing.
  EXPECT_EQ(running.child.try_wait(), killed);
  EXPECT_TRUE(running.child.kill()) << "kill after the reap is a no-op";
  EXPECT_EQ(running.child.wait(), killed);
}

TEST(Pty, WaitTryWaitAndKillOnThreeThreadsAgreeOnOneStatus) {
  for (int round = 0; round < 100; ++round) {
    // Odd rounds end by themselves with 5 and race against the kill; even rounds block in read
    // until the kill ends them with 137.
    Running running = start(shell(round % 2 ? "exit 5" : "read line"));
    // Starts out as a failure, so the assertion after the joins fails if the waiter stored
    // nothing. Each thread writes only its own variable, and these are read after all three joins.
    base::Result<ExitStatus> waited = base::fail("not run");
    std::optional<ExitStatus> polled;
    base::Status killed;
    std::thread waiter([&] { waited = running.child.wait(); });
    std::thread poller([&] {
      while (!(polled = running.child.try_wait())) std::this_thread::yield();
    });
    std::thread killer([&] { killed = running.child.kill(); });
    waiter.join();
    poller.join();
    killer.join();
    ASSERT_TRUE(waited) << waited.error().full_text();
    ASSERT_TRUE(killed) << killed.error().full_text();
    EXPECT_EQ(*waited, polled);
    EXPECT_TRUE(waited->code == 5 || waited->code == 137) << waited->code;
  }
}

TEST(Pty, ChildStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  // Both the ignored signal and the open descriptor would pass through exec to the child unless
  // the spawn deals with them. They are undone before the checks.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  const int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  const std::string status = run_to_end(PtyCommand("grep").arg("SigIgn").arg("/proc/self/status"));
  const std::string descriptors = run_to_end(shell("ls -1 /proc/$$/fd"));
  close(leaked);
  sigaction(SIGPIPE, &previous, nullptr);

  const unsigned long long ignored = std::stoull(status.substr(status.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status;
  EXPECT_EQ(descriptors, "0\n1\n2\n");
}

TEST(Pty, SpawnFromAThreadThatEndsAtOnceLeavesTheChildAlive) {
  // A parent-death signal follows the thread that created the child, not the whole process. The
  // child is therefore spawned from a thread that is gone before the terminal is used, and its
  // answer shows that it survived.
  auto pair = open_pty({80, 24});
  ASSERT_TRUE(pair);
  std::optional<PtyChild> child;
  std::thread([&] {
    auto spawned = pair->slave.spawn(shell("read line; echo \"got $line\""));
    if (spawned) child = *spawned;
  }).join();
  ASSERT_TRUE(child);
  { PtySlave released = std::move(pair->slave); }
  auto reader = pair->master.try_clone_reader();
  auto writer = pair->master.take_writer();
  ASSERT_TRUE(reader && writer);
  EXPECT_FALSE(pair->master.take_writer()) << "the writer is taken once";
  ASSERT_TRUE(writer->write_all("x\n"));
  // The terminal echoes the typed x as well, so the test looks for the script's answer inside the
  // output instead of comparing the whole.
  EXPECT_NE(read_until(*reader, "got x").find("got x"), std::string::npos);
  EXPECT_EQ(child->wait(), (ExitStatus{0, std::nullopt}));
}

TEST(Pty, FailedSpawnsReportTheCauseAndLeaveNoChildOrDescriptor) {
  TempDir dir;
  const fs::path plain = dir.write("plain", "#!/bin/sh\n", fs::perms::owner_read);
  auto pair = open_pty({80, 24});
  ASSERT_TRUE(pair);
  // Taken after the pair is open, so the pair's own descriptors are in both counts and only what a
  // failed spawn leaves open makes a difference.
  const int descriptors_before = open_descriptor_count();

  PtyCommand in_missing_directory("true");
  in_missing_directory.cwd((dir.path() / "missing").string());
  struct Case {
    PtyCommand command;
    std::string text;
  } cases[] = {
      {PtyCommand("quillmox-no-such-program"), "No such file or directory (os error 2)"},
      {PtyCommand(plain.string()), "Permission denied (os error 13)"},
      {in_missing_directory, "failed to change to the working directory " +
                                 (dir.path() / "missing").string() +
                                 ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto child = pair->slave.spawn(c.command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().full_text(), c.text);
  }
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  int ignored = 0;
  // With ECHILD there is not even a zombie: a child that was forked but could not start its
  // program has been reaped.
  EXPECT_EQ(waitpid(-1, &ignored, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Pty, ScriptWithoutInterpreterLineRunsThroughTheShell) {
  TempDir dir;
  // The kernel refuses an executable text file without a #! line, so the output appears only if
  // the script is handed to a shell, with its argument as $1.
  const fs::path script = dir.write("script", "echo \"from script $1\"\n",
                                    fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(run_to_end(PtyCommand(script.string()).arg("arg")), "from script arg\n");
}

TEST(Pty, ExecutableSearchSkipsNonExecutableFilesAndDirectories) {
  TempDir dir;
  // Only the third directory has a match: a/tool is a directory, b/tool cannot be executed, and
  // c/tool is executable. That file is empty, so the permission decides and not the content.
  fs::create_directories(dir.path() / "a" / "tool");
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "c");
  dir.write("b/tool", "", fs::perms::owner_read);
  dir.write("c/tool", "", fs::perms::owner_read | fs::perms::owner_exec);
  const std::string path = (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                           (dir.path() / "c").string();
  EXPECT_EQ(find_executable("tool", path), (dir.path() / "c" / "tool").string());
  EXPECT_EQ(find_executable("missing", path), std::nullopt);
  // A name with a slash is returned as given, without a search; this test creates no such file.
  EXPECT_EQ(find_executable("./rel/x", path), "./rel/x");
  EXPECT_EQ(find_executable("", path), std::nullopt);
}

}  // namespace
}  // namespace quillmox::platform
