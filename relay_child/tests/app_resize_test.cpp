// The app resize policy: the first usable report in RemoteMode is applied once and remembered as
// reported; every other report is logged and ignored.
#include "relay_child/reader/app_resize.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_child/tests/recorded_log.hpp"

namespace quillmox::relay_child {
namespace {

// The attributes are reset before the erase because many terminals fill erased cells with the
// current background colour; the cursor goes home last.
constexpr std::string_view kClearScreen = "\x1b[0m\x1b[2J\x1b[H";

// Each report carries stream "s" and input sequence 3, the two values the tests later look for in
// the tracker and in the forwarded event.
protocol::ResizeEventV2 report(std::uint16_t cols, std::uint16_t rows,
                               std::uint64_t resize_seq = 7) {
  return {resize_seq, cols, rows, "s", 3};
}

// The updates the writer received, by name.
std::vector<std::string> update_names(WriterUpdateQueue& queue,
                                      std::optional<writer_update::Resize>* resize) {
  // Draining stops at the first receive that yields no value, so the queue is empty afterwards.
  // The out parameter keeps the last Resize seen and is left untouched when none arrives.
  std::vector<std::string> names;
  for (;;) {
    auto got = queue.receiver.try_receive();
    if (got.status != platform::ReceiveStatus::kReceived) return names;
    if (std::holds_alternative<writer_update::ModeChanged>(*got.value)) {
      names.emplace_back("ModeChanged");
    } else if (auto* r = std::get_if<writer_update::Resize>(&*got.value)) {
      names.emplace_back("Resize");
      *resize = *r;
    } else if (std::holds_alternative<writer_update::SizeChanged>(*got.value)) {
      names.emplace_back("SizeChanged");
    } else {
      names.emplace_back("other");
    }
  }
}

// Wires an AppResizeTarget to in-memory parts. Members are initialised in declaration order, so
// everything the initialiser of target reads has to stay declared above it.
struct ResizeFixture {
  explicit ResizeFixture(std::string kind, std::optional<base::TerminalGrid> desktop = {},
                         bool bridged = false)
      : target{
            .view = std::make_shared<ViewState>(base::TerminalGrid{80, 24}, kind, desktop_size),
            .writer_updates = updates.sender,
            .console_title_state = std::make_shared<ConsoleTitleState>(),
            .labels = StatusLabels{"web-app", kind},
            .agent = cli::agent_profile(kind),
            .console =
                ConsoleTarget{
                    .out = out, .desktop_size = desktop_size, .chinese = false, .bridged = bridged},
            .log = log.port()} {
    // The cell is filled after target was built. The tests with a 120x40 desktop therefore depend
    // on target reading this same cell when a report is applied, not a size taken at construction.
    if (desktop) desktop_size.store(*desktop);
  }

  void apply(const protocol::ResizeEventV2& event) { apply_app_resize(tracker, event, target); }
  // Copies the state out under the lock. The result of with() is dereferenced unchecked, so this
  // is not for a poisoned cell.
  ModeState mode() {
    return *target.view->mode().with([](ModeState& m) { return m; });
  }
  // Takes the updates off the queue, so a second call returns just what was sent since the first.
  // It also fills resize, which has to happen before a test looks at that field.
  std::vector<std::string> updates_sent() { return update_names(updates, &resize); }

  CaptureSink sink;
  ConsoleOutput out{sink};
  DesktopSizeCell desktop_size;
  WriterUpdateQueue updates = make_writer_update_queue();
  testing::RecordedLog log;
  AppResizeTarget target;
  protocol::InputTracker tracker;
  std::optional<writer_update::Resize> resize;
};

// Checks the order of the steps without a target. For codex a 40 column report becomes 53 columns,
// and the desktop cap comes after that widening: with a 50 column desktop the result is 50, not
// 40. For claude 40 stays 40.
TEST(AppResize, EffectiveGrid) {
  struct Case {
    std::string_view kind;
    std::uint16_t cols, rows;
    std::optional<base::TerminalGrid> desktop;
    base::TerminalGrid expected;
  };
  const Case cases[] = {
      {"codex", 40, 30, std::nullopt, {53, 30}},
      {"codex", 40, 30, base::TerminalGrid{50, 40}, {50, 30}},
      {"claude", 40, 30, std::nullopt, {40, 30}},
      {"shell", 300, 2000, base::TerminalGrid{120, 40}, {120, 40}},
      {"shell", 5000, 5000, std::nullopt, {4096, 64}},
      {"shell", 0, 0, std::nullopt, {1, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(effective_app_grid(cli::agent_profile(c.kind), {c.cols, c.rows}, c.desktop),
              c.expected)
        << c.kind << " " << c.cols;
}

// A report that is too narrow to use leaves a single log line, without the "ignored" line that
// other refused reports get.
TEST(AppResize, TenColumnsIsDroppedAfterTheReportLine) {
  ResizeFixture f("claude");
  f.apply(report(10, 30));
  EXPECT_EQ(f.log.lines(),
            std::vector<std::string>{"INFO size: app reported 10x30 (cols x rows); effective "
                                     "10x30; mode=Remote remote_size=None"});
  EXPECT_TRUE(f.updates_sent().empty());
  // Still pending, so the dropped report has not used up the one size that may be applied, and a
  // later report can still be the first.
  EXPECT_TRUE(f.mode().app_size_pending);
  EXPECT_EQ(f.tracker.highest_contiguous_seq, 3u);  // the input bookkeeping ran first
  EXPECT_EQ(f.tracker.stream_id, std::optional<std::string>("s"));
}

// Follows one accepted report through every output: log, mode state, PTY grid, writer queue and
// console. The session is bridged and its desktop is larger than the grid, so the optional console
// sequences appear too.
TEST(AppResize, CodexFortyByThirtyAppliesFiftyThreeAndCachesTheReport) {
  ResizeFixture f("codex", base::TerminalGrid{120, 40}, true);
  f.apply(report(40, 30));

  EXPECT_EQ(f.log.lines(),
            (std::vector<std::string>{
                "INFO size: app reported 40x30 (cols x rows); effective 53x30; mode=Remote "
                "remote_size=None",
                "INFO size: applied PTY resize to 53x30; model 53x30 (cols x rows)"}));
  const ModeState mode = f.mode();
  // The cache holds the size as reported, 40x30, while the PTY grid below holds the widened 53x30.
  // Mixing the two up would change the remote_size shown in later log lines.
  EXPECT_EQ(mode.cached_app_size, (base::TerminalGrid{40, 30}));
  EXPECT_FALSE(mode.app_size_pending);
  EXPECT_EQ(f.target.view->pty_grid().load().cols, 53);
  EXPECT_EQ(f.target.view->pty_grid().load().rows, 30);

  // The order is part of the check: the mode change comes ahead of the resize, and the size notice
  // follows it.
  EXPECT_EQ(f.updates_sent(), (std::vector<std::string>{"ModeChanged", "Resize", "SizeChanged"}));
  ASSERT_TRUE(f.resize);
  // The forwarded event has its columns replaced by the effective 53, while sequence 7, stream "s"
  // and input sequence 3 pass through unchanged.
  EXPECT_EQ(f.resize->event, (protocol::ResizeEventV2{7, 53, 30, "s", 3}));
  EXPECT_EQ(f.resize->pty_size, (base::TerminalGrid{53, 30}));

  // Status line (the desktop size wins), the clear (the desktop is larger), then OSC 9780.
  const std::string title =
      status_line_title(false, base::TerminalGrid{120, 40}, f.target.labels, false);
  EXPECT_EQ(f.sink.flushed, title + std::string(kClearScreen) + "\x1b]9780;53;30\x07");
}

TEST(AppResize, ALargeReportIsCappedByTheDesktopSize) {
  ResizeFixture f("shell", base::TerminalGrid{120, 40});
  f.apply(report(300, 2000));
  // Two lines mean the report was applied. A dropped report would have left just the first one.
  ASSERT_EQ(f.log.lines().size(), 2u);
  EXPECT_EQ(f.log.lines()[0],
            "INFO size: app reported 300x2000 (cols x rows); effective 120x40; mode=Remote "
            "remote_size=None");
  // The cap does not reach the cache: 300x2000 is remembered although 120x40 is applied.
  EXPECT_EQ(f.mode().cached_app_size, (base::TerminalGrid{300, 2000}));
  // Taken only to clear them; the resize is checked below.
  (void)f.updates_sent();
  ASSERT_TRUE(f.resize);
  EXPECT_EQ(f.resize->pty_size, (base::TerminalGrid{120, 40}));
  // A shell session never clears the local screen; not bridged, so no OSC 9780.
  EXPECT_EQ(f.sink.flushed,
            status_line_title(false, base::TerminalGrid{120, 40}, f.target.labels, false));
}

// Sends three more reports after the accepted one: in RemoteMode, in local mode, and after the
// return. Each is refused because 100x30 is already cached.
TEST(AppResize, ASecondReportIsIgnoredEvenAfterAReturnToRemoteMode) {
  ResizeFixture f("claude");
  f.apply(report(100, 30));
  // Taken only to clear them; what the second report sends is checked.
  (void)f.updates_sent();
  const std::string console_before = f.sink.flushed;

  f.apply(report(90, 25));
  // Nothing under the lock throws.
  (void)f.target.view->mode().with([](ModeState& m) { m.local_mode = true; });
  f.apply(report(70, 20));
  // Nothing under the lock throws.
  (void)f.target.view->mode().with([](ModeState& m) {
    m.local_mode = false;
    // With 100x30 cached this gives false, so the return does not open the way for another size.
    m.app_size_pending = !m.cached_app_size.has_value();  // what the return to RemoteMode sets
  });
  f.apply(report(60, 20));

  const auto lines = f.log.lines();
  const std::vector<std::string> expected_tail = {
      "INFO size: app reported 90x25 (cols x rows); effective 90x25; mode=Remote "
      "remote_size=Some((100, 30))",
      "INFO size: ignored app 90x25 (RemoteMode size already established)",
      "INFO size: app reported 70x20 (cols x rows); effective 70x20; mode=Local "
      "remote_size=Some((100, 30))",
      "INFO size: ignored app 70x20 (RemoteMode size already established)",
      "INFO size: app reported 60x20 (cols x rows); effective 60x20; mode=Remote "
      "remote_size=Some((100, 30))",
      "INFO size: ignored app 60x20 (RemoteMode size already established)"};
  // The first two lines belong to the accepted 100x30 report. Each of the three later ones adds a
  // report line and an ignored line.
  ASSERT_EQ(lines.size(), 2 + expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), expected_tail);
  EXPECT_TRUE(f.updates_sent().empty());
  EXPECT_EQ(f.mode().cached_app_size, (base::TerminalGrid{100, 30}));
  EXPECT_EQ(f.target.view->pty_grid().load().cols, 100);
  // The console text is compared as a whole, so a refused report may not even redraw the status
  // line.
  EXPECT_EQ(f.sink.flushed, console_before);
}

TEST(AppResize, LocalModeAndAPoisonedModeCellIgnoreWithoutCaching) {
  ResizeFixture local("claude");
  // Nothing under the lock throws.
  (void)local.target.view->mode().with([](ModeState& m) { m.local_mode = true; });
  // No size is cached in this fresh fixture, so local mode alone causes the refusal. The message
  // is the same as for an established size, which is why the cache is checked separately.
  local.apply(report(100, 30));
  EXPECT_EQ(local.log.lines().back(),
            "INFO size: ignored app 100x30 (RemoteMode size already established)");
  EXPECT_EQ(local.mode().cached_app_size, std::nullopt);
  EXPECT_TRUE(local.updates_sent().empty());

  ResizeFixture poisoned("claude");
  // From here on mode() is left alone, since it dereferences the result of with() unchecked. The
  // log and the queue show the outcome instead.
  poisoned.target.view->mode().poison_for_test();
  poisoned.apply(report(100, 30));
  // The report line still prints a mode and a size for the poisoned cell, namely Remote and None,
  // and the refusal follows without a crash.
  EXPECT_EQ(poisoned.log.lines(),
            (std::vector<std::string>{
                "INFO size: app reported 100x30 (cols x rows); effective 100x30; mode=Remote "
                "remote_size=None",
                "INFO size: ignored app 100x30 (RemoteMode size already established)"}));
  EXPECT_TRUE(poisoned.updates_sent().empty());
}

TEST(AppResize, AGoneWriterStillRecordsTheSize) {
  ResizeFixture f("claude");
  // With the receiver closed nobody takes the updates. The cached size and the PTY grid must be
  // set all the same, so they cannot depend on a successful send.
  f.updates.receiver.close();
  f.apply(report(100, 30));
  EXPECT_EQ(f.mode().cached_app_size, (base::TerminalGrid{100, 30}));
  EXPECT_EQ(f.target.view->pty_grid().load().cols, 100);
}

}  // namespace
}  // namespace quillmox::relay_child
