// A session's output pump and pairing-link watcher, raising their events on the headless host.
#include "desktop/sessions/session_threads.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process/pty_spawn.hpp"
#include "desktop/sessions/tests/pipe_output.hpp"
#include "desktop/shell/headless_host.hpp"
#include "platform/tests/temp_dir.hpp"

namespace quillmox::desktop::sessions {
namespace {

using namespace std::chrono_literals;
using shell::HostEvent;
namespace fs = std::filesystem;

// A host whose link is cut before it goes, as the application's context does, so threads the
// test leaves running never reach a destroyed host.
struct LinkedHost : shell::HeadlessHost {
  std::shared_ptr<shell::HostLink> link = std::make_shared<shell::HostLink>(*this);
  // A destructor's body runs before the base's destructor, so the link is cut while the
  // HeadlessHost part is still whole. Threads that share the link keep the link alive, not the
  // host.
  ~LinkedHost() override { link->cut(); }
};

// Set while the program's globals are initialised, before a test runs, so a write to a pipe whose
// reader has gone returns an error.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// A child whose exit code the test sets, told only from the given try_wait call on.
class FakeChild final : public SessionChild {
 public:
  // Without a code the child never seems to end, however often it is asked.
  explicit FakeChild(std::optional<std::uint32_t> code = std::nullopt, unsigned ended_at_call = 1)
      : code_(code), ended_at_call_(ended_at_call) {}
  base::Status resize(std::uint16_t, std::uint16_t) override { return {}; }
  base::Status kill() override { return {}; }
  std::optional<std::uint32_t> try_wait() override {
    // The call is counted before the comparison: with 1 the first look gets the code, with 50 the
    // first 49 looks get nothing. The counter has no lock, so one thread at a time may ask.
    if (++calls_ < ended_at_call_) return std::nullopt;
    return code_;
  }

 private:
  std::optional<std::uint32_t> code_;
  unsigned ended_at_call_;
  unsigned calls_ = 0;
};

using testing::PipeOutput;

// Has no destructor: the read end goes to a PipeOutput, which closes it, and the write end is
// closed by close_writer or given to a PipeInput.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  void write(std::string_view text) const {
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the last write end is what makes the reader's next read return zero once the waiting
  // bytes are gone.
  void close_writer() { ::close(fds[1]); }
};

// Runs the pump over `chunks` (each written after the previous one was forwarded) to the end.
std::vector<HostEvent> pump(const std::vector<std::string>& chunks, bool relay,
                            std::optional<std::uint32_t> code, unsigned ended_at_call = 1,
                            const SessionThreadSettings& settings = {}) {
  shell::HeadlessHost host;
  const shell::HostLink link(host);
  Pipe pipe;
  PipeOutput output(pipe.fds[0]);
  RunningFlag running;
  FakeChild child(code, ended_at_call);
  // The thread borrows the locals above by reference, so it has to be joined before this function
  // returns.
  std::thread thread(
      [&] { pump_session_output(link, "s1", output, running, child, relay, settings); });
  // A running total, as the host counts events from its start: the second chunk waits for two
  // outputs. Without the wait, two chunks could come in one read and make a single event.
  std::size_t forwarded = 0;
  for (const std::string& chunk : chunks) {
    pipe.write(chunk);
    host.wait_events("session://output", ++forwarded, std::chrono::steady_clock::now() + 10s);
  }
  // This must come before the join; with the writer open the pump would stay blocked in its read.
  pipe.close_writer();
  thread.join();
  // The pump itself clears the flag when it ends; nobody else here does. The events are copied
  // after the join, so the list is complete.
  EXPECT_FALSE(running.running());
  return host.events();
}

// Bytes travel as a JSON array of numbers, "ok" being 111 and 107. When the child gives no code,
// the status leaves the member out.
TEST(OutputPump, ForwardsChunksThenTheStatus) {
  EXPECT_EQ(pump({"ok"}, false, std::nullopt),
            (std::vector<HostEvent>{{"session://output", R"({"id":"s1","data":[111,107]})"},
                                    {"session://status", R"({"id":"s1","state":"exited"})"}}));
  // Codes are shown as signed 32-bit numbers. 2147483647 still fits; 0xC000013A is 3221225786, and
  // less 4294967296 that gives -1073741510.
  struct Case {
    std::uint32_t code;
    std::string_view status;
  } codes[] = {
      {0, R"({"id":"s1","state":"exited","code":0})"},
      {3, R"({"id":"s1","state":"exited","code":3})"},
      {2147483647u, R"({"id":"s1","state":"exited","code":2147483647})"},
      {2147483648u, R"({"id":"s1","state":"exited","code":-2147483648})"},
      {0xC000013Au, R"({"id":"s1","state":"exited","code":-1073741510})"},
  };
  for (const Case& c : codes) {
    // With no chunks there is no output event, so the status is the only one.
    const auto events = pump({}, false, c.code);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (HostEvent{"session://status", std::string(c.status)}));
  }
}

// The pump has to ask again when the first look finds no code: the 49 empty answers here must not
// end in a status without one.
TEST(OutputPump, TheExitCodeOfAChildStillEndingWhenTheOutputEndsIsWaitedFor) {
  // Told at the fiftieth look: still well within the wait.
  EXPECT_EQ(
      pump({}, false, 3, 50),
      (std::vector<HostEvent>{{"session://status", R"({"id":"s1","state":"exited","code":3})"}}));
  // A child that outlives its output: the status goes without a code once the wait is over.
  SessionThreadSettings settings;
  // Shortened so that the test need not sit through the normal wait for a child that never ends.
  settings.exit_code_wait = std::chrono::milliseconds(20);
  EXPECT_EQ(pump({}, false, std::nullopt, 1, settings),
            (std::vector<HostEvent>{{"session://status", R"({"id":"s1","state":"exited"})"}}));
}

TEST(OutputPump, BytesReachThePageUnchanged) {
  // Every byte value, a UTF-8 character split between two reads.
  std::string all;
  // The counter is an int because a byte would wrap from 255 back to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The second and third chunks are the three bytes of the euro sign. The pump must pass on
  // 226,130 at once and 172 in an event of its own, without holding bytes back to complete the
  // character.
  const auto events = pump({all, "\xe2\x82", "\xac"}, false, 0);
  ASSERT_EQ(events.size(), 4u);
  std::string expected = R"({"id":"s1","data":[)";
  for (int b = 0; b < 256; ++b) expected += (b ? "," : "") + std::to_string(b);
  EXPECT_EQ(events[0].payload, expected + "]}");
  EXPECT_EQ(events[1].payload, R"({"id":"s1","data":[226,130]})");
  EXPECT_EQ(events[2].payload, R"({"id":"s1","data":[172]})");
}

// The link starts in the first chunk and is completed by the second, so the pairing event stands
// between the two outputs. The second link in that chunk is not announced.
TEST(OutputPump, ARelaySessionAnnouncesItsLinkOnceBeforeThatChunk) {
  const auto events = pump({"a quillmox://pa", "ir?k=1\x07 quillmox://pair?k=2\x07"}, true, 0);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "session://output");
  EXPECT_EQ(events[1],
            (HostEvent{"session://pairing", R"({"id":"s1","url":"quillmox://pair?k=1"})"}));
  EXPECT_EQ(events[2].name, "session://output");
  EXPECT_EQ(events[3].name, "session://status");
  // A local session never looks.
  for (const HostEvent& e : pump({"quillmox://pair?k=1\x07"}, false, 0)) {
    EXPECT_NE(e.name, "session://pairing");
  }
}

TEST(SessionThreads, ALocalSessionOnARealTerminalReportsItsOutputAndExitCode) {
  LinkedHost host;
  SessionManager sessions;
  auto target = cli::custom_tool_target("sh", "/bin/sh", {"-c", "printf ok; exit 3"},
                                        fs::temp_directory_path(), std::nullopt);
  ASSERT_TRUE(target);
  auto spawn = agent_process::spawn_pty_command(*target, 24, 80, {});
  ASSERT_TRUE(spawn) << spawn.error().full_text();
  // Writer and reader are taken from the master before the whole spawn moves into the PtyChild.
  auto writer = agent_process::take_pty_writer(spawn->master);
  auto reader = agent_process::clone_pty_reader(spawn->master);
  ASSERT_TRUE(writer && reader);
  SessionStart start;
  start.id = "s1";
  start.output = std::make_unique<OutputReaderOf<platform::PtyReader>>(std::move(*reader));
  start.input = std::make_unique<PtyInput>(std::move(*writer));
  start.child = std::make_shared<PtyChild>(std::move(*spawn));
  spawn_session_threads(sessions, host.link, std::move(start));
  const auto status =
      host.wait_events("session://status", 1, std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(status.size(), 1u);
  // The terminal's output ends while the child is still exiting; its code is waited for.
  EXPECT_EQ(status[0].payload, R"({"id":"s1","state":"exited","code":3})");
  // The status comes last, so once it has arrived the list holds all the output.
  EXPECT_EQ(host.events().back(), status[0]);
  std::string output;
  for (const HostEvent& e : host.events()) {
    if (e.name == "session://output") output += e.payload;
  }
  EXPECT_EQ(output, R"({"id":"s1","data":[111,107]})");
  // The entry stays until the session is closed.
  auto entry = sessions.remove("s1");
  ASSERT_TRUE(entry);
  // The pump has cleared the flag, though the entry was still in the table until the remove above.
  EXPECT_FALSE(entry->running->running());
}

// The refusal comes from a poisoned table, whose insert fails. The session's child must then be
// killed and its pump still come to an end.
TEST(SessionThreads, AFullTableStopsTheNewSession) {
  LinkedHost host;
  SessionManager sessions;
  sessions.poison_for_test();
  Pipe pipe;
  struct Killed final : SessionChild {
    // Atomic so that the test may read it whichever thread calls kill.
    std::atomic<bool> killed{false};
    base::Status resize(std::uint16_t, std::uint16_t) override { return {}; }
    base::Status kill() override {
      killed = true;
      return {};
    }
    std::optional<std::uint32_t> try_wait() override { return std::nullopt; }
  };
  auto child = std::make_shared<Killed>();
  SessionStart start;
  start.id = "s1";
  start.output = std::make_unique<PipeOutput>(pipe.fds[0]);
  start.input = std::make_unique<PipeInput>(pipe.fds[1]);
  start.child = child;
  spawn_session_threads(sessions, host.link, std::move(start));
  // Checked without waiting: the kill has happened by the time spawn_session_threads returns.
  EXPECT_TRUE(child->killed);
  // The input went with the refused entry, so the pump sees the end.
  EXPECT_EQ(host.wait_events("session://status", 1, std::chrono::steady_clock::now() + 10s).size(),
            1u);
}

TEST(SessionThreads, AHostThatGoesBeforeItsSessionGetsNothingMoreFromIt) {
  struct NoChild final : SessionChild {
    base::Status resize(std::uint16_t, std::uint16_t) override { return {}; }
    base::Status kill() override { return {}; }
    std::optional<std::uint32_t> try_wait() override { return std::nullopt; }
  };
  // Declared outside the inner block so that the table and the session's entry outlive the host.
  SessionManager sessions;
  Pipe pipe;
  {
    LinkedHost host;
    SessionStart start;
    start.id = "s1";
    start.output = std::make_unique<PipeOutput>(pipe.fds[0]);
    // The input goes to /dev/null because the test keeps the pipe's write end for itself, to write
    // and close after the host is gone.
    start.input = std::make_unique<PipeInput>(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    start.child = std::make_shared<NoChild>();
    spawn_session_threads(sessions, host.link, std::move(start));
    pipe.write("before");
    // Makes sure the pump is running and has reached the host before the host is destroyed at the
    // end of this block.
    ASSERT_EQ(
        host.wait_events("session://output", 1, std::chrono::steady_clock::now() + 10s).size(), 1u);
  }
  // The pump goes on after the host is gone: its output and its end must not reach it.
  pipe.write("after");
  pipe.close_writer();
  // With no host left to wait on, the entry's running flag is the only sign that the pump has
  // ended. The deadline turns a pump that never ends into a failed check.
  auto entry = sessions.remove("s1");
  ASSERT_TRUE(entry);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (entry->running->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(entry->running->running());
}

// The watcher with short pauses, on a file the test writes.
struct Watcher {
  // The link refers to the host, so the host is declared first. The destructor joins the thread
  // before these members go.
  shell::HeadlessHost host;
  const shell::HostLink link{host};
  platform::testing::TempDir dir;
  fs::path file = dir.path() / "pairing_url_codex_s1.txt";
  RunningFlag running;
  SessionThreadSettings settings;
  std::thread thread;
  std::atomic<bool> ended{false};

  // Settings must be made before start(), as the thread reads them without a lock. At the default,
  // 301 polls 5 ms apart last about a second and a half.
  explicit Watcher(unsigned polls = 301) {
    settings.link_file_polls = polls;
    settings.link_file_interval = 5ms;
  }
  void start() {
    thread = std::thread([this] {
      watch_pairing_file(link, "s1", file, running, settings);
      ended = true;
    });
  }
  ~Watcher() {
    // Stopping first keeps the join from waiting through the remaining polls.
    running.stop();
    if (thread.joinable()) thread.join();
  }
  // The temporary stream replaces the old content and closes at the end of the statement, so the
  // text is in the file when this returns.
  void write(std::string_view text) { std::ofstream(file, std::ios::binary) << text; }
  std::vector<HostEvent> pairing() const {
    return host.wait_events("session://pairing", 1, std::chrono::steady_clock::now() + 10s);
  }
};

// A missing file, a text that is no link and bytes that are not UTF-8 each leave the watcher
// polling. The last write is announced without its spaces and line end.
TEST(PairingFileWatcher, AnnouncesALinkWrittenLaterOnceTrimmed) {
  Watcher w;
  w.start();
  std::this_thread::sleep_for(20ms);  // a few polls find no file
  w.write("not a link");
  std::this_thread::sleep_for(20ms);
  w.write("\xff quillmox://pair?x=2\n");  // not UTF-8: tried again
  std::this_thread::sleep_for(20ms);
  w.write("  quillmox://pair?x=1\r\n");
  const auto events = w.pairing();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"id":"s1","url":"quillmox://pair?x=1"})");
  // Nobody stops the watcher here; it ends by itself. Counting after the join shows that it did
  // not announce the link a second time.
  w.thread.join();
  EXPECT_EQ(w.host.events().size(), 1u);
}

TEST(PairingFileWatcher, GivesUpAfterItsLastPollOrWhenTheSessionStops) {
  {
    Watcher w(3);
    w.start();
    // The flag is still set, so this join returns only because the polls have run out. The link
    // written afterwards must stay unannounced.
    w.thread.join();  // three polls of a missing file
    w.write("quillmox://pair?late");
    EXPECT_TRUE(w.host.events().empty());
  }
  {
    Watcher w;
    w.start();
    // Far fewer than the 301 polls have passed, so the flag is what ends the watcher.
    w.running.stop();
    w.thread.join();
    EXPECT_TRUE(w.ended);
    EXPECT_TRUE(w.host.events().empty());
  }
}

}  // namespace
}  // namespace quillmox::desktop::sessions
