/*
 * Tests three background loops of a session: one redraws the status line each second, one forwards
 * desktop commands to a writer, and one turns changes of a resize file into a stored grid. The
 * first two run on the test's own thread, where `settle` lets the coroutine go as far as it can
 * before the test looks at the results. The ticker also uses a clock moved by hand, so its timing
 * is exact. The file watcher is tested first by direct calls and then on a thread with real time
 * and real files.
 */
#include "relay_child/session/periodic_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task.hpp"
#include "platform/tests/manual_clock.hpp"
#include "relay_child/session/periodic_task_loops.hpp"

namespace quillmox::relay_child {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::testing::advance_and_settle;
using platform::testing::ManualClock;
using platform::testing::ManualWaitTraits;
using platform::testing::settle;

TEST(StatusLineTicker, DrawsAtOnceThenEverySecondInTheModeOfTheMoment) {
  CaptureSink sink;
  ConsoleOutput out(sink);
  DesktopSizeCell desktop;
  const StatusLabels labels{"web-app", "codex"};
  const base::TerminalGrid start{80, 24};
  auto view = std::make_shared<ViewState>(start, "codex", desktop);
  ModeCell& mode = view->mode();
  StatusLineTicker ticker{
      view, std::make_shared<ConsoleTitleState>(), labels, start,
      ConsoleTarget{.out = out, .desktop_size = desktop, .chinese = false, .bridged = false}};
  // The two expected texts differ only in the mode argument, so the sink's content shows which
  // mode each draw used.
  const std::string remote = status_line_title(false, start, labels, false);
  const std::string local = status_line_title(true, start, labels, false);

  asio::io_context io;
  asio::co_spawn(io, run_status_line_ticker<ManualClock, ManualWaitTraits>(ticker), asio::detached);
  // No time has passed on the hand clock, so the line drawn here is the one due at the start.
  settle(io);
  EXPECT_EQ(sink.flushed, remote);

  (*mode.lock())->local_mode = true;
  // Changing the mode draws nothing by itself; it takes effect at the next tick.
  advance_and_settle(io, 999ms);
  EXPECT_EQ(sink.flushed, remote);  // not yet a second
  advance_and_settle(io, 1ms);
  EXPECT_EQ(sink.flushed, remote + local);

  mode.poison_for_test();  // a poisoned mode draws RemoteMode
  // `local_mode` is still true inside the poisoned cell, so a remote line here shows that the
  // stored value isn't used.
  advance_and_settle(io, 1s);
  EXPECT_EQ(sink.flushed, remote + local + remote);
}

using gui_bridge::GuiWorkspaceTerminalCommand;
using gui_bridge::TerminalResize;

// The column count serves as the command's number in the comparisons below; the rows stay at 10.
GuiWorkspaceTerminalCommand resize(std::uint16_t cols) { return TerminalResize{cols, 10}; }

TEST(DesktopCommandPump, DrainsAtOnceAndOnEachRingInOrderAndEndsWhenTheWriterHasGone) {
  std::deque<GuiWorkspaceTerminalCommand> pending = {resize(1), resize(2), resize(3)};
  std::vector<GuiWorkspaceTerminalCommand> sent;
  bool writer_gone = false;
  platform::WakeSignal arrivals = platform::WakeSignal::make();
  // `next` gives nullopt when the queue is empty, and the pump then waits on `arrivals`. `send`
  // returns false once the writer has gone, which ends the pump. Both lambdas refer to locals of
  // the test, so these have to outlive the coroutine.
  DesktopCommandPump pump{
      .send =
          [&](GuiWorkspaceTerminalCommand command) {
            if (writer_gone) return false;
            sent.push_back(std::move(command));
            return true;
          },
      .next = [&]() -> std::optional<GuiWorkspaceTerminalCommand> {
        if (pending.empty()) return std::nullopt;
        GuiWorkspaceTerminalCommand command = pending.front();
        // The command leaves the queue before `send` sees it, so a refused command can't be found
        // there again.
        pending.pop_front();
        return command;
      },
      .arrivals = std::move(arrivals.waiter),
  };
  asio::io_context io;
  bool ended = false;
  // The completion handler runs only when the coroutine has finished, so `ended` tells a finished
  // pump from a waiting one.
  asio::co_spawn(io, run_desktop_command_pump(std::move(pump)),
                 [&](std::exception_ptr) { ended = true; });
  settle(io);
  // All three were queued before the start and go out without a ring.
  EXPECT_EQ(sent, (std::vector{resize(1), resize(2), resize(3)}));

  pending = {resize(4), resize(5)};
  settle(io);
  EXPECT_EQ(sent.size(), 3u);  // waits for the ring
  // One ring is enough for both commands: the pump drains the queue before it waits again.
  arrivals.ringer.ring();
  settle(io);
  EXPECT_EQ(sent, (std::vector{resize(1), resize(2), resize(3), resize(4), resize(5)}));

  writer_gone = true;
  pending = {resize(6), resize(7)};
  arrivals.ringer.ring();
  settle(io);
  EXPECT_TRUE(ended);
  // Command 6 was taken and refused, and the pump ended there, so 7 was never fetched.
  EXPECT_EQ(pending.size(), 1u);  // the command that found the writer gone is dropped
  EXPECT_EQ(sent.size(), 5u);
}

// Gives each test a directory of its own. The process id and the test's name are part of the path,
// so test processes running side by side don't touch each other's files.
class ResizeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("resize-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "size";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is in the file when this
  // returns.
  void write(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(ResizeFile, StoresOnlyAChangedValidGrid) {
  DesktopSizeCell desktop;
  // `last_known` starts at 120x40 while the cell is still empty, so a file holding that grid is no
  // change and stores nothing.
  ResizeFileWatch watch{.path = path_, .last_known = {120, 40}, .desktop_size = &desktop};
  struct Step {
    std::optional<std::string> file;  // none: missing
    std::optional<base::TerminalGrid> expected;
  };
  const base::TerminalGrid at_100_30{100, 30};
  const Step steps[] = {
      {"120 40", std::nullopt},                 // the start grid writes nothing
      {std::nullopt, std::nullopt},             // missing
      {"100 30", at_100_30},                    // a change
      {"0 40", at_100_30},                      // not a grid
      {"wide tall", at_100_30},                 // garbage
      {"\xff\xfe 1 2", at_100_30},              // not text
      {"+100\n30\n", at_100_30},                // the same grid again
      {"120 40", base::TerminalGrid{120, 40}},  // back to the start grid is a change now
  };
  for (const Step& step : steps) {
    // Removing the file first makes a step without text a step without a file, not one that sees
    // the previous text.
    std::filesystem::remove(path_);
    if (step.file) write(*step.file);
    // The same watch goes through all the steps, and what it remembers moves on. After 100x30 has
    // been stored, 120x40 differs from the last known grid and is stored, although the first step
    // ignored it.
    check_resize_file(watch);
    EXPECT_EQ(desktop.load(), step.expected) << step.file.value_or("(missing)");
  }
}

// The watcher's task wakes on the file's changes, written in place or renamed over it as the
// desktop does: with a period of an hour only a wake-up can pick them up. A directory that cannot
// be watched (missing at first) falls back to looking every period.
TEST_F(ResizeFile, WatcherPicksUpEachChangeAsItIsMade) {
  enum class Way { kInPlace, kRenamedOver, kDirectoryMissingAtFirst };
  for (const Way way : {Way::kInPlace, Way::kRenamedOver, Way::kDirectoryMissingAtFirst}) {
    // A directory per way keeps the file left by one round out of the next.
    const std::filesystem::path dir = dir_ / std::to_string(static_cast<int>(way));
    const std::filesystem::path path = dir / "size";
    if (way != Way::kDirectoryMissingAtFirst) std::filesystem::create_directories(dir);
    // For a rename the text is written to a second name first, so the watched path receives the
    // finished file in one step. Creating the directory here is what ends the missing-directory
    // case.
    const auto put = [&](std::string_view text) {
      std::filesystem::create_directories(dir);
      const std::filesystem::path target = way == Way::kRenamedOver ? dir / "size.tmp" : path;
      std::ofstream(target, std::ios::binary) << text;
      if (way == Way::kRenamedOver) std::filesystem::rename(target, path);
    };
    DesktopSizeCell desktop;
    asio::io_context io;
    auto watcher = platform::TaskHandle<void>::spawn(
        io.get_executor(), watch_resize_file(ResizeFileWatch{
                               .path = path,
                               .last_known = {120, 40},
                               .desktop_size = &desktop,
                               .period = way == Way::kDirectoryMissingAtFirst ? 5ms : 1h}));
    // The watcher runs on this thread while the test's thread changes the file and polls the cell.
    std::thread runtime([&io] { io.run(); });
    // The second grid shows that the watcher waits again after a change instead of ending with the
    // first.
    for (const base::TerminalGrid grid :
         {base::TerminalGrid{100, 30}, base::TerminalGrid{90, 20}}) {
      put(std::to_string(grid.cols) + " " + std::to_string(grid.rows));
      // The 30 seconds only limit how long a failure takes; a passing run leaves the loop as soon
      // as the grid appears.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (desktop.load() != grid && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      EXPECT_EQ(desktop.load(), grid) << static_cast<int>(way);
    }
    // Cancelled, the watcher ends its wait and the runtime runs out of work.
    watcher.cancel();
    // The join returns only if the cancelled watcher really ends. It also has to come before `io`
    // and `desktop` go out of scope, since the thread uses both.
    runtime.join();
  }
}

}  // namespace
}  // namespace quillmox::relay_child
