/*
 * Drives the pump that carries local keystrokes to the agent, with scripted chunks, a scripted
 * clock and recording ends in place of the real ones. A chunk is filtered first; a Ctrl-G in it
 * switches between LocalMode and RemoteMode, a Ctrl-C may end the agent, and the remaining keys
 * are pushed to the agent's input. The rig logs writes, log lines and the end of the agent in one
 * list, which makes their relative order testable, while writer updates and reconnect signals are
 * drained from their queues after the run. The last test uses a real child process.
 */
#include "relay_child/console/local_input_pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process/pty_spawn.hpp"

namespace quillmox::relay_child {
namespace {

using namespace std::chrono_literals;

// Every observable effect of the pump, in the order it happened.
struct Events {
  std::vector<std::string> lines;
};

// Queued keys are written at once, so they take their place among the other events. `full`
// refuses them as a full queue would; a failed one fails every push.
class RecordingInput final : public AgentInput {
 public:
  explicit RecordingInput(Events& events, bool fail_writes = false)
      : events_(events), fail_(fail_writes) {}
  // Failure wins over fullness, and neither leaves an event. The callback runs before returning,
  // as if the bytes had been written at once.
  InputPush push(std::string bytes, Written written) override {
    if (fail_) return InputPush::kFailed;
    if (full) return InputPush::kFull;
    events_.lines.push_back("write:" + bytes);
    if (written) written();
    return InputPush::kQueued;
  }
  bool refusing() const override { return full; }
  std::optional<base::Error> failure() const override {
    if (!fail_) return std::nullopt;
    return base::Error("input closed");
  }
  bool full = false;

 private:
  // Held by reference, so the events must outlive the input; the rig declares them first for that.
  Events& events_;
  bool fail_;
};

// Turns an update into a short text so that a test can compare a whole sequence. Sizes are added
// for the two resize updates, and the other kinds give their bare name.
std::string update_name(const RelayWriterUpdate& update) {
  // Indexed by the variant's position, so the names must follow the order of its alternatives; a
  // new or moved alternative needs the same change here.
  static constexpr std::array<const char*, 13> kNames = {
      "Reconnected", "Resume",         "RenderAck",      "RequestSnapshot", "RequestTranscript",
      "Resize",      "TerminalStream", "DesktopCommand", "LocalResize",     "EnterLocalMode",
      "ResumeRelay", "SizeChanged",    "ModeChanged"};
  std::string name = kNames[update.index()];
  if (const auto* local = std::get_if<writer_update::LocalResize>(&update)) {
    name += " " + std::to_string(local->pty_size.cols) + "x" + std::to_string(local->pty_size.rows);
  }
  if (const auto* resize = std::get_if<writer_update::Resize>(&update)) {
    const protocol::ResizeEventV2& e = resize->event;
    name += " " + std::to_string(e.cols) + "x" + std::to_string(e.rows) + " " + e.input_stream_id +
            " seq=" + std::to_string(e.resize_seq) + " ack=" + std::to_string(e.last_input_ack) +
            " pty=" + std::to_string(resize->pty_size.cols) + "x" +
            std::to_string(resize->pty_size.rows);
  }
  return name;
}

// A pump over scripted chunks with its queues, cells, console and clock in the open.
// The pump run to its end on a runtime of its own.
base::Status run_pump(LocalInputPumpInputs inputs) {
  boost::asio::io_context io;
  std::optional<base::Status> outcome;
  boost::asio::co_spawn(io, pump_local_input(std::move(inputs)),
                        [&](const std::exception_ptr& error, base::Status status) {
                          // Leaves through io.run() and so reaches the test as an ordinary
                          // exception.
                          if (error) std::rethrow_exception(error);
                          outcome = std::move(status);
                        });
  io.run();
  // Still empty if the runtime ran out of work while the pump was suspended; that becomes an error
  // rather than a hang.
  return outcome.value_or(base::fail("the pump did not end"));
}

// Holds the pump's surroundings. The callbacks that inputs() builds capture this object, so it
// must stay in place until the pump has ended. Members are initialised in the order declared: the
// desktop cell exists before the view that takes it, and kind comes last, because it moves from
// the string that the view has read.
struct PumpRig {
  Events events;
  CaptureSink sink;
  ConsoleOutput console{sink};
  DesktopSizeCell desktop;
  WriterUpdateQueue updates = make_writer_update_queue();
  ReconnectSignal reconnect = make_reconnect_signal();
  std::shared_ptr<ViewState> view;
  std::shared_ptr<RecordingInput> writer;
  std::deque<std::string> chunks;
  std::deque<SteadyInstant> clock;
  int agent_ended = 0;
  std::string kind;

  explicit PumpRig(std::string session_kind = "shell", bool fail_writes = false)
      : view(std::make_shared<ViewState>(base::TerminalGrid{80, 24}, session_kind, desktop)),
        writer(std::make_shared<RecordingInput>(events, fail_writes)),
        kind(std::move(session_kind)) {}

  LocalInputPumpInputs inputs(base::TerminalGrid startup = {80, 24}) {
    return LocalInputPumpInputs{
        .view = view,
        .console_title_state = std::make_shared<ConsoleTitleState>(),
        .status_labels = {},
        .writer_updates = updates.sender,
        .reconnect_signal = reconnect.sender,
        .agent_input = writer,
        .end_agent =
            [this] {
              ++agent_ended;
              events.lines.push_back("end agent");
            },
        .agent = cli::agent_profile(kind),
        .startup_grid = startup,
        .reader = [this](std::span<char> buffer) -> base::Result<std::size_t> {
          // Zero bytes mean the end of input, which is how a scripted run finishes without error.
          if (chunks.empty()) return std::size_t{0};
          std::string chunk = std::move(chunks.front());
          chunks.pop_front();
          // A scripted chunk must be no longer than the pump's buffer; the copy relies on it.
          std::copy(chunk.begin(), chunk.end(), buffer.begin());
          return chunk.size();
        },
        .input_ready = []() -> platform::Awaitable<bool> { co_return true; },
        .now =
            [this] {
              // Takes one instant for each question, so a test must script as many as the pump
              // asks for: one per chunk holding Ctrl-C in the tests below.
              SteadyInstant t = clock.front();
              clock.pop_front();
              return t;
            },
        .console = ConsoleTarget{console, desktop, false, true},
        .log =
            [this](std::string_view level, std::string_view message) {
              events.lines.push_back(std::string(level) + " " + std::string(message));
            },
    };
  }

  base::Status run(base::TerminalGrid startup = {80, 24}) { return run_pump(inputs(startup)); }

  // Empties the queue, so a second call returns just what was sent since.
  std::vector<std::string> sent_updates() {
    std::vector<std::string> out;
    while (auto got = updates.receiver.try_receive().value) out.push_back(update_name(*got));
    return out;
  }
  std::size_t reconnects() {
    std::size_t n = 0;
    while (reconnect.receiver.try_receive().value) ++n;
    return n;
  }
  // Puts the view in LocalMode as if entered earlier, without the updates and log lines that a
  // Ctrl-G would cause. The pending flag starts false, so a later true must come from the pump.
  void start_local(std::optional<base::TerminalGrid> cached) {
    ASSERT_TRUE(view->mode().with([&](ModeState& m) {
      m.local_mode = true;
      m.cached_app_size = cached;
      m.app_size_pending = false;
    }));
  }
  // Copies the state out under the cell's lock. The result is dereferenced unchecked, so this is
  // for a cell that has not been poisoned.
  ModeState mode_state() {
    return *view->mode().with([](ModeState& m) { return m; });
  }
};

const std::string kLocalFrom120x40 =
    "INFO size: entering LocalMode from Ctrl-G; applied PTY resize to 120x40 (cols x rows)";

TEST(LocalInputPump, TogglesRunBeforeTheChunksKeysAreWritten) {
  PumpRig rig;
  rig.desktop.store({120, 40});
  // The literal is split because a hex escape takes in every hex digit after it, and c and d are
  // hex digits.
  rig.chunks = {
      "ab\x07"
      "cd"};
  ASSERT_TRUE(rig.run());
  // The keys on both sides of the Ctrl-G arrive as one write, after the switch, although "ab" was
  // typed before it.
  EXPECT_EQ(rig.events.lines, (std::vector<std::string>{kLocalFrom120x40, "write:abcd"}));
  EXPECT_TRUE(rig.mode_state().local_mode);
}

TEST(LocalInputPump, TwoCtrlGInOneChunkRunBothProceduresInFull) {
  PumpRig rig;
  rig.desktop.store({120, 40});
  rig.chunks = {"\x07x\x07"};
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.events.lines,
            (std::vector<std::string>{
                kLocalFrom120x40,
                "INFO size: entering RemoteMode from Ctrl-G; cached app size=None", "write:x"}));
  // The first four updates belong to entering LocalMode and the last three to leaving it. No
  // Resize is among the three, as no app size was cached to return to.
  EXPECT_EQ(rig.sent_updates(),
            (std::vector<std::string>{"EnterLocalMode", "ModeChanged", "LocalResize 120x40",
                                      "SizeChanged", "ModeChanged", "SizeChanged", "ResumeRelay"}));
  // Comes from the return to RemoteMode; entering LocalMode asks for no reconnect.
  EXPECT_EQ(rig.reconnects(), 1u);
  const ModeState mode = rig.mode_state();
  EXPECT_FALSE(mode.local_mode);
  EXPECT_TRUE(mode.app_size_pending);  // no app size cached
}

TEST(LocalInputPump, EnteringLocalModeWithADesktopSize) {
  PumpRig rig;
  rig.desktop.store({120, 40});
  rig.chunks = {"\x07"};
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.events.lines, (std::vector<std::string>{kLocalFrom120x40}));
  // The mode change goes out before the new size, so the receiver learns of LocalMode first.
  EXPECT_EQ(rig.sent_updates(), (std::vector<std::string>{"EnterLocalMode", "ModeChanged",
                                                          "LocalResize 120x40", "SizeChanged"}));
  EXPECT_EQ(rig.reconnects(), 0u);
  EXPECT_EQ(rig.view->pty_grid().load().cols, 120);
  EXPECT_EQ(rig.view->pty_grid().load().rows, 40);
  // The status line first, then the desktop is told to leave the letterboxed grid.
  EXPECT_NE(rig.sink.flushed.find("\x1b]2;"), std::string::npos);
  EXPECT_NE(rig.sink.flushed.find("\x1b]9780;0;0\x07"), std::string::npos);
  EXPECT_LT(rig.sink.flushed.find("\x1b]2;"), rig.sink.flushed.find("\x1b]9780;0;0\x07"));
}

TEST(LocalInputPump, LocalGridClamps) {
  struct Case {
    base::TerminalGrid desktop;
    base::TerminalGrid startup;
    base::TerminalGrid applied;
  };
  // The desktop size is used when both sides are nonzero, otherwise the start-up grid. 5000x5000
  // becomes 4096x64: the columns are cut to 4096 and the rows to what leaves 262144 cells. 4x4096
  // is 16384 cells and passes unchanged.
  const Case cases[] = {
      {{0, 0}, {0, 0}, {1, 1}},  // no desktop size: the start-up grid, at least 1
      {{0, 0}, {100, 30}, {100, 30}},
      {{0, 40}, {100, 30}, {100, 30}},  // half a desktop size is none
      {{5000, 5000}, {80, 24}, {4096, 64}},
      {{4, 4096}, {80, 24}, {4, 4096}},  // the cell limit starts at 5 columns
  };
  for (const Case& c : cases) {
    PumpRig rig;
    rig.desktop.store(c.desktop);
    rig.chunks = {"\x07"};
    ASSERT_TRUE(rig.run(c.startup));
    EXPECT_EQ(rig.view->pty_grid().load().cols, c.applied.cols)
        << c.desktop.cols << "x" << c.desktop.rows;
    EXPECT_EQ(rig.view->pty_grid().load().rows, c.applied.rows)
        << c.desktop.cols << "x" << c.desktop.rows;
  }
}

TEST(LocalInputPump, ReturnToRemoteModeWithTheCachedCodexSize) {
  PumpRig rig("codex");
  rig.desktop.store({120, 40});
  rig.start_local(base::TerminalGrid{40, 30});
  rig.chunks = {"\x07"};
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.events.lines,
            (std::vector<std::string>{
                "INFO size: entering RemoteMode from Ctrl-G; cached app size=Some((40, 30))"}));
  // For codex the cached 40x30 becomes 53x30, and the event, the pseudo-terminal, the view's grid
  // and the announcement to the desktop must agree on it.
  EXPECT_EQ(rig.sent_updates(), (std::vector<std::string>{
                                    "ModeChanged", "Resize 53x30 remote-mode seq=0 ack=0 pty=53x30",
                                    "SizeChanged", "ResumeRelay"}));
  EXPECT_EQ(rig.reconnects(), 1u);
  EXPECT_EQ(rig.view->pty_grid().load().cols, 53);
  EXPECT_EQ(rig.view->pty_grid().load().rows, 30);
  const ModeState mode = rig.mode_state();
  EXPECT_FALSE(mode.local_mode);
  EXPECT_FALSE(mode.app_size_pending);
  EXPECT_EQ(mode.cached_app_size,
            (base::TerminalGrid{40, 30}));  // the cache keeps the reported size
  // The desktop's 120x40 is larger: the local screen is cleared, then the grid announced.
  const std::size_t clear = rig.sink.flushed.find("\x1b[2J");
  const std::size_t announce = rig.sink.flushed.find("\x1b]9780;53;30\x07");
  // Checked before the comparison: npos is the largest value, so a missing announcement would
  // otherwise pass as coming after the clear.
  ASSERT_NE(clear, std::string::npos);
  ASSERT_NE(announce, std::string::npos);
  EXPECT_LT(clear, announce);
}

TEST(LocalInputPump, ReturnToRemoteModeCapsTheCachedSizeByTheDesktop) {
  PumpRig rig("shell");
  rig.desktop.store({120, 40});
  // Larger than the desktop on both sides, so 300 is cut to 120 and 2000 to 40.
  rig.start_local(base::TerminalGrid{300, 2000});
  rig.chunks = {"\x07"};
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(
      rig.sent_updates(),
      (std::vector<std::string>{"ModeChanged", "Resize 120x40 remote-mode seq=0 ack=0 pty=120x40",
                                "SizeChanged", "ResumeRelay"}));
  EXPECT_EQ(rig.sink.flushed.find("\x1b[2J"),
            std::string::npos);  // shell sessions keep their screen
}

// 15 columns or 4 rows are too few to apply. Such a size is treated like none for the resize: the
// grid stays and no Resize is sent, but the mode change, the resume and the reconnect still
// happen.
TEST(LocalInputPump, ReturnToRemoteModeWithAnUnusableOrNoCachedSize) {
  for (std::optional<base::TerminalGrid> cached :
       {std::optional<base::TerminalGrid>{base::TerminalGrid{15, 30}},
        std::optional<base::TerminalGrid>{base::TerminalGrid{80, 4}},
        std::optional<base::TerminalGrid>{}}) {
    PumpRig rig("claude");
    rig.start_local(cached);
    rig.chunks = {"\x07"};
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.sent_updates(),
              (std::vector<std::string>{"ModeChanged", "SizeChanged", "ResumeRelay"}));
    EXPECT_EQ(rig.reconnects(), 1u);
    EXPECT_EQ(rig.view->pty_grid().load().cols, 80);  // the LocalMode grid stays
    EXPECT_EQ(rig.sink.flushed.find("\x1b]9780;"), std::string::npos);
    // Waiting for an app size is marked when none was cached; an unusable one does not count as
    // missing.
    EXPECT_EQ(rig.mode_state().app_size_pending, !cached.has_value());
    EXPECT_EQ(rig.events.lines.back(),
              "INFO size: entering RemoteMode from Ctrl-G; cached app size=" +
                  format_cached_app_size(cached));
  }
}

TEST(LocalInputPump, WithoutTheBridgeNoGridIsAnnounced) {
  PumpRig rig("claude");
  rig.desktop.store({120, 40});
  rig.start_local(base::TerminalGrid{100, 30});
  // Two toggles, to RemoteMode and back to LocalMode, cover both places where a bridged console
  // would be told a grid.
  rig.chunks = {"\x07\x07"};
  LocalInputPumpInputs inputs = rig.inputs();
  inputs.console.bridged = false;
  ASSERT_TRUE(run_pump(std::move(inputs)));
  EXPECT_EQ(rig.sink.flushed.find("\x1b]9780;"), std::string::npos);
}

// On a healthy cell this first Ctrl-G would enter LocalMode. With the state unreadable the pump
// takes the way to RemoteMode, with no cached size, and still sends its updates.
TEST(LocalInputPump, APoisonedModeCellEntersRemoteModeWithoutChangingFlags) {
  PumpRig rig;
  rig.view->mode().poison_for_test();
  rig.chunks = {"\x07"};
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.sent_updates(),
            (std::vector<std::string>{"ModeChanged", "SizeChanged", "ResumeRelay"}));
  EXPECT_EQ(rig.events.lines.back(),
            "INFO size: entering RemoteMode from Ctrl-G; cached app size=None");
}

TEST(CtrlCExit, RuleOfTheKindAndTwoInstants) {
  // Set some way after the clock's epoch so that the case five seconds earlier is still a positive
  // time.
  const SteadyInstant t0 = SteadyInstant{} + 10s;
  struct Case {
    std::string_view kind;
    std::optional<SteadyInstant> last;
    SteadyInstant now;
    bool exits;
  };
  // claude exits on the first Ctrl-C, however long ago the last was. The other kinds need an
  // earlier one at most 900 ms before: 900 exits and 901 does not. The kind is matched with its
  // letter case, so "Claude" does not get claude's rule.
  const Case cases[] = {
      {"claude", std::nullopt, t0, true},
      {"claude", t0, t0 + 1h, true},
      {"shell", std::nullopt, t0, false},
      {"shell", t0, t0 + 800ms, true},
      {"shell", t0, t0 + 900ms, true},
      {"shell", t0, t0 + 901ms, false},
      {"codex", t0, t0 + 1s, false},
      {"codex", t0, t0 - 5s, true},  // a clock going back counts as no time
      {"Claude", std::nullopt, t0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ctrl_c_exit(cli::agent_profile(c.kind), c.last, c.now), c.exits) << c.kind;
  }
  // An explicit window replaces the default: 800 ms, enough above, is too long for 500 ms.
  EXPECT_FALSE(is_ctrl_c_exit(cli::agent_profile("shell"), t0, t0 + 800ms, 500ms));
}

TEST(LocalInputPump, CtrlCInAClaudeSessionEndsTheAgentWithoutWritingTheChunk) {
  PumpRig rig("claude");
  rig.chunks = {"ab\x03", "never read"};
  rig.clock = {SteadyInstant{} + 1s};
  ASSERT_TRUE(rig.run());
  // The "ab" typed ahead of the Ctrl-C in the same chunk is dropped with it.
  EXPECT_EQ(rig.events.lines, (std::vector<std::string>{"end agent"}));
  // The second chunk is still queued, so the pump stopped reading once it had ended the agent.
  EXPECT_EQ(rig.chunks.size(), 1u);
}

TEST(LocalInputPump, SecondCtrlCWithinTheWindowEndsTheAgent) {
  const SteadyInstant t0 = SteadyInstant{} + 100s;
  PumpRig rig("codex");
  // The second chunk comes 1000 ms after the first, too late, and its two Ctrl-Cs count as one
  // press, so it is written. It restarts the window: the last chunk is 800 ms after it and ends
  // the agent. The "x" between them does not reset the window.
  rig.chunks = {"\x03", "\x03\x03", "x", "\x03"};
  rig.clock = {t0, t0 + 1s, t0 + 1800ms};  // "x" takes no instant
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.events.lines,
            (std::vector<std::string>{"write:\x03", "write:\x03\x03", "write:x", "end agent"}));
}

TEST(LocalInputPump, CtrlCWithTheClockGoingBackEndsTheAgent) {
  const SteadyInstant t0 = SteadyInstant{} + 100s;
  PumpRig rig("shell");
  rig.chunks = {"\x03", "\x03"};
  // The second press reads as three seconds before the first; that counts as no time passed and so
  // falls within the window.
  rig.clock = {t0, t0 - 3s};
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.events.lines, (std::vector<std::string>{"write:\x03", "end agent"}));
}

// The rig's agent profile is still claude, which would exit on this first Ctrl-C. The key is
// written instead, so the rule follows the view's label and falls back to shell, where one press
// is not enough.
TEST(LocalInputPump, APoisonedLabelCellReadsAsShell) {
  PumpRig rig("claude");
  rig.view->label().poison_for_test();
  rig.chunks = {"\x03"};
  rig.clock = {SteadyInstant{} + 1s};
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.events.lines, (std::vector<std::string>{"write:\x03"}));
}

TEST(LocalInputPump, EndsOfThePump) {
  {
    PumpRig rig;  // keys a full queue refuses are dropped; the pump reads on
    rig.writer->full = true;
    rig.chunks = {"a", "b"};
    EXPECT_TRUE(rig.run());
    EXPECT_TRUE(rig.events.lines.empty());
    // Both chunks were taken, so a full queue does not stop the reading. A failed input, in the
    // next block, ends the pump with that input's error.
    EXPECT_TRUE(rig.chunks.empty());
  }
  {
    PumpRig rig("shell", /*fail_writes=*/true);
    rig.chunks = {"a"};
    base::Status outcome = rig.run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "input closed");
  }
  {
    PumpRig rig;
    LocalInputPumpInputs inputs = rig.inputs();
    // A failed read ends the pump with its error, unlike a read of zero bytes, which ends it with
    // success.
    inputs.reader = [](std::span<char>) -> base::Result<std::size_t> {
      return base::fail("read failed");
    };
    base::Status outcome = run_pump(std::move(inputs));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "read failed");
  }
}

TEST(LocalInputPump, ALoneEscapeWaitsForTheNextChunk) {
  PumpRig rig;
  rig.chunks = {"\x1b", "x"};
  ASSERT_TRUE(rig.run());
  // One event, not two: nothing was written for the first chunk, and the Escape went out at the
  // head of the next write.
  ASSERT_EQ(rig.events.lines.size(), 1u);
  EXPECT_EQ(rig.events.lines[0].rfind("write:\x1b", 0), 0u);
}

TEST(LocalInputPump, StartsAsATaskAndLogsItsFailure) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  PumpRig rig;
  LocalInputPumpInputs inputs = rig.inputs();
  inputs.reader = [](std::span<char>) -> base::Result<std::size_t> {
    return base::fail("read failed");
  };
  // Runs on the runtime thread, hence the mutex. The captured locals stay valid because that
  // thread is joined before they go out of scope.
  inputs.log = [&](std::string_view level, std::string_view message) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(level) + " " + std::string(message));
    changed.notify_all();
  };
  boost::asio::io_context io;
  start_local_input_pump(io.get_executor(), std::move(inputs));
  std::thread runtime([&io] { io.run(); });
  std::unique_lock lock(mutex);
  // The predicate is tested before sleeping, so a line logged before this wait began is not
  // missed. The limit turns a silent pump into a failure.
  ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !lines.empty(); }));
  // Released before the join, since a further log call on the runtime thread would need this mutex
  // to finish.
  lock.unlock();
  runtime.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN local input pump failed: read failed"}));
}

TEST(EndAgentOnCtrlC, KillsTheAgentAndClosesThePseudoConsole) {
  // The child sleeps far longer than the test should take, so an early end shows that it was
  // killed.
  const cli::TargetCommand target{
      *cli::parse_session_kind("shell"), "/bin/sh", {"-c", "sleep 30"}, std::nullopt, std::nullopt};
  auto spawn = agent_process::spawn_pty_command(target, 24, 80, {});
  ASSERT_TRUE(spawn) << spawn.error().full_text();
  ChildKillerCell killer(spawn->child.killer());
  PtyMasterCell master(std::move(spawn->master));
  end_agent_on_ctrl_c(killer, master);
  // The cell can still be locked but is empty: the master was closed and not merely signalled.
  EXPECT_FALSE(**master.lock());
  // 137 is 128 plus signal 9, the shell convention for a killed process. Waiting also reaps the
  // child.
  EXPECT_EQ(spawn->child.wait(), (platform::ExitStatus{137, "signal 9 (SIGKILL)"}));

  // Poisoned cells skip their step and the call still returns.
  ChildKillerCell poisoned_killer(spawn->child.killer());
  poisoned_killer.poison_for_test();
  PtyMasterCell poisoned_master;
  poisoned_master.poison_for_test();
  end_agent_on_ctrl_c(poisoned_killer, poisoned_master);
}

}  // namespace
}  // namespace quillmox::relay_child
