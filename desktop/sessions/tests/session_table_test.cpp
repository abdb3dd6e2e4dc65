// The session table and its two kinds of child, on real pseudo-terminals running /bin/sh.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process/pty_spawn.hpp"
#include "desktop/sessions/session_manager.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::sessions {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;

// As the entry does: a write to a pipe without a reader fails instead of killing the process.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// Runs the script with `sh -c` in the system's temporary directory on a terminal of 24 rows by 80
// columns. The spawn is moved out, so the caller owns the master and the child's handle.
agent_process::PtySpawn spawn_sh(const std::string& script) {
  auto target = cli::custom_tool_target("sh", "/bin/sh", {"-c", script}, fs::temp_directory_path(),
                                        std::nullopt);
  EXPECT_TRUE(target);
  auto spawned = agent_process::spawn_pty_command(*target, 24, 80, {});
  EXPECT_TRUE(spawned) << spawned.error().full_text();
  return std::move(*spawned);
}

// Everything the child writes until its output ends.
std::string read_to_end(platform::PtyReader& reader) {
  // A failed read ends the loop just as a read of zero bytes does: on Linux the master side
  // reports an error, not an end, once the last holder of the terminal has closed it.
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// Blocks until the child has ended and reaps it. A failed wait gives 0xffffffff, which matches
// neither of the codes expected here, 0 and 3.
std::uint32_t wait_for_exit(agent_process::PtySpawn& spawn) {
  auto status = spawn.child.wait();
  EXPECT_TRUE(status);
  return status ? status->code : 0xffffffff;
}

// The destructor closes the read end alone. The write end belongs to whoever takes `input()`, so
// call that once per pipe; two inputs would own the same descriptor.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec matters because the tests start shells while pipes are open: a shell that
    // inherited a write end would keep the pipe from reaching its end.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
  }
  // The write end, owned by the session's input from now on.
  std::unique_ptr<SessionInput> input() { return std::make_unique<PipeInput>(write_end); }
  // The -1 keeps the destructor from closing the same number twice, when it may already stand for
  // another file. With no reader left, the next write fails with EPIPE.
  void close_reader() {
    ::close(read_end);
    read_end = -1;
  }
  // A single read, which blocks until there is data or the last writer has closed. An end and a
  // failure both give "<end>".
  std::string read_some() {
    char buffer[256];
    const ssize_t n = ::read(read_end, buffer, sizeof buffer);
    return n <= 0 ? std::string("<end>") : std::string(buffer, static_cast<std::size_t>(n));
  }
};

// The script sits in `read line` until it gets a newline, so the resize is in place before `stty
// size` looks. Writer and reader are taken first because the spawn then moves into PtyChild.
TEST(PtyChild, AResizeToZeroGivesOneByOne) {
  agent_process::PtySpawn spawn = spawn_sh("read line; stty size");
  auto writer = agent_process::take_pty_writer(spawn.master);
  auto reader = agent_process::clone_pty_reader(spawn.master);
  ASSERT_TRUE(writer && reader);
  auto child = std::make_shared<PtyChild>(std::move(spawn));
  ASSERT_TRUE(child->resize(0, 0));
  ASSERT_TRUE(writer->write_all("\n"));
  EXPECT_NE(read_to_end(*reader).find("1 1"), std::string::npos);
}

// Covers three stages: a shell blocked on input has no code yet, an ended one keeps its code even
// after a kill, and a poisoned cell gives no code at all.
TEST(PtyChild, TryWaitNeverBlocksAndAnEndedChildKeepsItsCode) {
  PtyChild running(spawn_sh("read line"));
  EXPECT_EQ(running.try_wait(), std::nullopt);
  EXPECT_TRUE(running.kill());

  PtyChild ended(spawn_sh("exit 3"));
  // Waiting through the cell reaps the shell first, so the kill below surely meets a child that
  // has already ended.
  EXPECT_EQ(wait_for_exit(**ended.cell_for_test().lock()), 3u);
  EXPECT_TRUE(ended.kill());
  EXPECT_EQ(ended.try_wait(), 3u);

  // From here the code 3 can no longer be read: try_wait has no error to return and answers with
  // nothing, while kill and resize fail with their own texts.
  ended.cell_for_test().poison_for_test();
  EXPECT_EQ(ended.try_wait(), std::nullopt);
  EXPECT_EQ(ended.kill().error().message(), "failed to kill child process");
  EXPECT_EQ(ended.resize(1, 1).error().message(), "failed to resize PTY");
}

TEST(RelayChild, ResizesGoThroughTheResizeFileAndAReapedChildIsKilledWithoutFailure) {
  TempDir dir("qm-relay-child");
  const fs::path resize = dir.path() / "resize_s1.txt";
  agent_process::PtySpawn spawn = spawn_sh("exit 3");
  RelayChild child(spawn.child, resize, dir.path() / "pairing_url_x_s1.txt");

  // The file holds columns before rows, so (24, 0) becomes "0 24". Unlike PtyChild, the relay
  // child passes a zero on as it is.
  ASSERT_TRUE(child.resize(24, 0));
  EXPECT_EQ(read_file(resize), "0 24");
  ASSERT_TRUE(child.resize(30, 100));
  EXPECT_EQ(read_file(resize), "100 30");
  EXPECT_FALSE(fs::exists(dir.path() / "resize_s1.tmp"));
  // One entry in the directory means that the resize file was renamed into place and nothing else
  // was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The wait goes through the test's own handle, yet the RelayChild made from a copy of it still
  // reports 3 afterwards, so both look at the same child.
  EXPECT_EQ(wait_for_exit(spawn), 3u);
  EXPECT_TRUE(child.kill());
  EXPECT_EQ(child.try_wait(), 3u);
}

// Polls until `done` holds; the test's own time-out ends a wait that never does.
template <class Done>
void wait_until(Done done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The marker file proves that the hang-up arrived: only the first script's trap writes it. The
// second script ignores the signal, so nothing but the kill after the grace ends it.
TEST(CloseSessionChild, TheToolIsHungUpFirstAndOneThatStaysIsKilledAfterItsGrace) {
  TempDir dir("qm-close");
  const fs::path marker = dir.path() / "hung-up";
  struct Case {
    const char* what;
    std::string script;
    std::optional<std::uint32_t> code;  // the exit a hung-up tool chooses; none: killed
  } cases[] = {
      {"traps the hang-up and ends by itself",
       "trap 'echo hup > " + marker.native() +
           "; exit 7' HUP; echo ready; while :; do sleep 1; done",
       7u},
      {"ignores the hang-up", "trap '' HUP; echo ready; while :; do sleep 1; done", 128u + SIGKILL},
  };
  for (const Case& c : cases) {
    // Without this the marker from the first case would still be there and the second case would
    // seem to have handled the hang-up.
    fs::remove(marker);
    agent_process::PtySpawn spawn = spawn_sh(c.script);
    auto reader = agent_process::clone_pty_reader(spawn.master);
    ASSERT_TRUE(reader);
    char buffer[64];
    std::string seen;
    // "ready" is printed after the trap is set. Closing sooner could hang up a shell that still
    // has the default action and would die at once. The text may come in pieces, so it is gathered
    // before the search.
    while (seen.find("ready") == std::string::npos) {
      auto n = reader->read(buffer);
      ASSERT_TRUE(n && *n > 0) << c.what;
      seen.append(buffer, *n);
    }
    auto child = std::make_shared<PtyChild>(std::move(spawn));
    // Taken before the close, so the time measured below includes the whole grace.
    const auto started = std::chrono::steady_clock::now();
    close_session_child(child);
    wait_until([&] { return child->try_wait().has_value(); });
    // Asked again after the poll, the child must give the same code. One ended by a signal reports
    // 128 plus the signal's number, so SIGKILL, 9, gives 137.
    EXPECT_EQ(child->try_wait(), c.code) << c.what;
    EXPECT_EQ(fs::exists(marker), c.code == 7u) << c.what;
    // A tool that ends by itself may do so at once, so there is no shortest time to check.
    if (c.code == 7u) continue;
    // Killed only once its grace had passed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kLocalHangUpGrace) << c.what;
  }
}

TEST(RelayChild, ClosingRemovesTheLinkAndResizeFilesAndKeepsThePairingRecord) {
  TempDir dir("qm-relay-files");
  const fs::path link = dir.path() / "pairing_url_codex_s1.txt";
  const fs::path resize = dir.path() / "gui-resize-codex-s1.txt";
  const fs::path record = dir.path() / "pairing_codex.json";
  // The temporary name is included because a resize may have been cut short between writing that
  // file and renaming it.
  for (const fs::path& path : {link, resize, resize_temporary_path(resize), record}) {
    std::ofstream(path) << "x";
  }
  agent_process::PtySpawn spawn = spawn_sh("exit 0");
  // The shell is reaped before the close, so what remains to be seen is which files the close
  // removes.
  EXPECT_EQ(wait_for_exit(spawn), 0u);
  auto child = std::make_shared<RelayChild>(spawn.child, resize, link);
  close_session_child(child);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{record});
}

TEST(PublishResizeFile, TheTwoFailuresKeepTheirTextsAndAFailedRenameLeavesTheTemporaryFile) {
  TempDir dir("qm-resize");
  // The parent directory does not exist, so the failure comes at the write, before there is
  // anything to rename.
  auto missing = publish_resize_file(dir.path() / "no-such-dir" / "resize.txt", 24, 80);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to write resize file");
  ASSERT_NE(missing.error().cause(), nullptr);

  // A non-empty directory in the resize file's place cannot be renamed over.
  const fs::path blocked = dir.path() / "resize";
  fs::create_directories(blocked / "inside");
  auto refused = publish_resize_file(blocked, 24, 80);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to publish resize file");
  // The temporary file was complete before the rename was tried: 24 rows and 80 columns are stored
  // as "80 24".
  EXPECT_EQ(read_file(dir.path() / "resize.tmp"), "80 24");
}

// The temporary name is derived from the resize file's name and can already be taken by a link.
// The new content must end up in the resize file, with the link's target untouched and the
// temporary name gone.
TEST(PublishResizeFile, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  TempDir dir("qm-resize");
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "the user's own file\n";
  fs::create_symlink(outside, dir.path() / "gui-resize-codex-s1.tmp");
  ASSERT_TRUE(publish_resize_file(dir.path() / "gui-resize-codex-s1.txt", 24, 80));
  EXPECT_EQ(read_file(outside), "the user's own file\n");
  EXPECT_EQ(read_file(dir.path() / "gui-resize-codex-s1.txt"), "80 24");
  EXPECT_FALSE(fs::exists(dir.path() / "gui-resize-codex-s1.tmp"));
}

TEST(SessionManager, WritesReachTheInputWithTheirTexts) {
  SessionManager table;
  Pipe pipe;
  auto child = std::make_shared<PtyChild>(spawn_sh("read line"));
  ASSERT_TRUE(table.insert("s1", local_session(child, pipe.input())));

  EXPECT_EQ(table.write("s9", "x").error().message(), "unknown session s9");
  EXPECT_EQ(table.resize_session_child("s9", 1, 1).error().message(), "unknown session s9");
  // An empty write succeeds and leaves nothing in the pipe, so the read below gets exactly "hi".
  EXPECT_TRUE(table.write("s1", ""));
  ASSERT_TRUE(table.write("s1", "hi"));
  EXPECT_EQ(pipe.read_some(), "hi");
  EXPECT_TRUE(table.resize_session_child("s1", 0, 0));

  pipe.close_reader();
  // The session stays in the table although its reader is gone. The failure shows at the write,
  // and the system's error is kept as the cause.
  auto broken = table.write("s1", "more");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "failed to write to PTY");
  ASSERT_NE(broken.error().cause(), nullptr);
  EXPECT_EQ(broken.error().cause()->os_code(), EPIPE);
  EXPECT_TRUE(child->kill());
}

TEST(SessionManager, AnInsertUnderALiveIdReplacesTheEntryWithoutEndingItsChild) {
  SessionManager table;
  Pipe first_input;
  Pipe second_input;
  auto first = std::make_shared<PtyChild>(spawn_sh("read line"));
  auto second = std::make_shared<PtyChild>(spawn_sh("read line"));
  ASSERT_TRUE(table.insert("s1", local_session(first, first_input.input())));
  {
    // Whatever `again` still holds after the move goes at the end of this scope. A writer left
    // open there would make the read below block instead of finding the end.
    ManagedSession again = local_session(second, second_input.input());
    ASSERT_TRUE(table.insert("s1", std::move(again)));
  }
  EXPECT_EQ(first_input.read_some(), "<end>");  // the replaced writer is closed
  EXPECT_EQ(first->try_wait(), std::nullopt);   // its child runs on
  ASSERT_TRUE(table.write("s1", "x"));
  EXPECT_EQ(second_input.read_some(), "x");
  auto removed = table.remove("s1");
  ASSERT_TRUE(removed);
  // Removing an entry does not clear its running flag or end its child; the caller gets both and
  // decides. That is why both shells are killed by hand below.
  EXPECT_TRUE(removed->running->running());
  EXPECT_FALSE(table.remove("s1"));
  EXPECT_TRUE(first->kill());
  EXPECT_TRUE(second->kill());
}

TEST(SessionManager, LookupsAndPoisonedBranches) {
  SessionManager table;
  Pipe local_input;
  Pipe relay_input;
  auto local_child = std::make_shared<PtyChild>(spawn_sh("read line"));
  ASSERT_TRUE(table.insert("local", local_session(local_child, local_input.input())));
  agent_process::PtySpawn relay_spawn = spawn_sh("read line");
  TempDir dir("qm-lookups");
  auto relay_child =
      std::make_shared<RelayChild>(relay_spawn.child, dir.path() / "r.txt", dir.path() / "p.txt");
  ASSERT_TRUE(table.insert("relay", relay_session(relay_child, relay_input.input())));

  // An unknown id and a local session look the same here, a null pointer; workspace_terminal below
  // turns both into one error text.
  EXPECT_EQ(table.relay_state("nope"), nullptr);
  EXPECT_EQ(table.relay_state("local"), nullptr);
  auto state = table.relay_state("relay");
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(state->lock());  // the table is released before the caller locks the cell
  EXPECT_TRUE(table.workspace_terminal("relay"));
  for (const char* id : {"nope", "local"}) {
    EXPECT_EQ(table.workspace_terminal(id).error().message(),
              "session " + std::string(id) + " has no workspace terminal bridge");
  }

  // Comes after the ordinary lookups because the calls below no longer reach the entries.
  table.poison_for_test();
  const std::string poisoned = "session map poisoned";
  // The answers are gathered while the array is built. Calls that return a result carry the poison
  // text; remove and relay_state can only say that they found nothing.
  struct Case {
    const char* what;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"write", table.write("local", "x").error().message(), poisoned},
      {"resize", table.resize_session_child("local", 1, 1).error().message(), poisoned},
      {"workspace terminal", table.workspace_terminal("relay").error().message(), poisoned},
      {"insert", table.insert("new", local_session(local_child, nullptr)).error().message(),
       poisoned},
      {"remove", table.remove("local") ? "entry" : "none", "none"},
      {"relay state", table.relay_state("relay") ? "cell" : "none", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;
  // The poisoned table no longer gives its entries out, so the shells are ended through the
  // handles the test kept.
  EXPECT_TRUE(local_child->kill());
  EXPECT_TRUE(relay_child->kill());
}

}  // namespace
}  // namespace quillmox::desktop::sessions
