// Snapshots of the terminal core: ids, the window, the bootstrap under small budgets, its error
// texts and the compaction of the attribute table.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "protocol/message_sizes.hpp"
#include "testing/terminal_fixtures.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::CellAttr;
using protocol::PlainMsg;
using protocol::TerminalColor;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalSnapshotV2;

// Unlike a core that has met a renderer, this one has issued no snapshot yet, so the first one
// built gets id 1. The clock is fixed so that results don't depend on the time of the run.
TerminalCore make_core(std::uint16_t cols, std::uint16_t rows, std::uint64_t budget = 983040) {
  TerminalCoreLimits limits;
  limits.relay_budget = budget;
  limits.now_unix_ms = [] { return std::uint64_t{5}; };
  return new_terminal_core({"run", 4096, {cols, rows}}, default_terminal_palette(),
                           std::move(limits));
}

// An ASSERT here ends only this helper; the calling test is marked failed but carries on.
void feed(TerminalCore& core, std::string_view bytes) {
  auto out = feed_terminal_output(core, bytes);
  ASSERT_TRUE(out.has_value()) << out.error().message;
}

// Every line ends in a line break, so the cursor is left on an empty row below the last one. That
// row counts when working out how many lines have scrolled off.
std::string lines(int n, std::string_view prefix = "history line ") {
  std::string text;
  for (int i = 0; i < n; ++i) text += std::string(prefix) + std::to_string(i) + "\r\n";
  return text;
}

// Throws if the message isn't a snapshot, so a test that expects one fails at this point; patch_of
// does the same for patches.
const TerminalSnapshotV2& snapshot_of(const PlainMsg& m) {
  return std::get<TerminalSnapshotV2>(m.value);
}
const TerminalPatchV2& patch_of(const PlainMsg& m) { return std::get<TerminalPatchV2>(m.value); }

TEST(TerminalSnapshotTest, SnapshotIdsAndAFreshCore) {
  TerminalCore core = make_core(80, 24);
  auto first = build_full_snapshot_messages(core, false);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  const TerminalSnapshotV2& s = snapshot_of((*first)[0]);
  EXPECT_EQ(s.snapshot_id, 1u);
  EXPECT_EQ(s.state_seq, 0u);
  EXPECT_TRUE(s.scrollback_window.empty());
  EXPECT_EQ(s.screen_rows, core.screen_rows);
  EXPECT_EQ(s.attrs, core.attr_table);
  EXPECT_TRUE(core.snapshot_issued);
  EXPECT_EQ(core.next_snapshot_id, 2u);
  // Each full snapshot takes next_snapshot_id and moves it on by one, even though nothing on the
  // screen changed in between.
  for (std::uint64_t want : {2u, 3u}) {
    auto next = build_full_snapshot_messages(core, true);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(snapshot_of((*next)[0]).snapshot_id, want);
    EXPECT_TRUE(snapshot_of((*next)[0]).reset_app_cache);
    EXPECT_EQ(core.snapshot_id, want);
    EXPECT_EQ(core.next_snapshot_id, want + 1);
  }
}

TEST(TerminalSnapshotTest, AWholeSnapshotKeepsTheSequenceNumber) {
  TerminalCore core = make_core(80, 24);
  feed(core, "\x1b[31mred");
  // Both values are set by hand. A snapshot that fits in one message keeps the 57, while the
  // attribute count is brought up to the table's size because the snapshot carries the whole
  // table.
  core.state_seq = 57;
  core.attrs_sent = 1;
  auto messages = build_full_snapshot_messages(core, false);
  ASSERT_TRUE(messages.has_value());
  EXPECT_EQ(snapshot_of((*messages)[0]).state_seq, 57u);
  EXPECT_EQ(core.state_seq, 57u);
  EXPECT_TRUE(core.retained_patches.empty());
  EXPECT_EQ(core.attrs_sent, core.attr_table.size());
}

TEST(TerminalSnapshotTest, WindowHoldsTheNewestTwelveScreens) {
  TerminalCore core = make_core(80, 24);
  // The 1023 lines leave the cursor on row 1024 of the output. The screen shows the last 24 rows,
  // one of them empty, so 1000 have scrolled off. Twelve screens of 24 rows are 288, which makes
  // the window start at 1000 - 288 = 712.
  feed(core, lines(1023));
  ASSERT_EQ(core.history.size(), 1000u);
  const std::vector<TerminalRow> window = scrollback_window_rows(core);
  ASSERT_EQ(window.size(), 288u);
  EXPECT_EQ(window.front(), core.history[712]);
  EXPECT_EQ(window.back(), core.history.back());
  EXPECT_EQ(build_snapshot(core).scrollback_window, window);
}

TEST(TerminalSnapshotTest, WindowRowsAreCutToTheWidthButNotPadded) {
  TerminalCore core = make_core(100, 2);
  feed(core, std::string(90, 'w') + "\r\nab\r\n\r\n");
  // Changes the width alone and leaves the history at 100 columns, so the cut happens while the
  // window is read. The row of 90 cells comes out with 50 under its old line id, and the short row
  // is returned as it is, without blanks added.
  core.cols = 50;
  const std::vector<TerminalRow> window = scrollback_window_rows(core);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(row_cell_count(window[0]), 50u);
  EXPECT_EQ(window[0].line_id, core.history[0].line_id);
  EXPECT_EQ(window[1], core.history[1]);
  EXPECT_EQ(window_row(core, core.history[0]), window[0]);
}

// Messages of a bootstrap: every one within the budget, the skeleton first, then appends, then
// replace_row for every screen row, numbered 1..n.
void expect_bootstrap(const TerminalCore& core, const std::vector<PlainMsg>& messages,
                      std::uint64_t budget, std::size_t window_rows) {
  // At least a skeleton and two patches, otherwise the snapshot was not really split.
  ASSERT_GT(messages.size(), 2u);
  const TerminalSnapshotV2& skeleton = snapshot_of(messages[0]);
  EXPECT_EQ(skeleton.state_seq, 0u);
  EXPECT_TRUE(skeleton.scrollback_window.empty());
  ASSERT_EQ(skeleton.screen_rows.size(), core.screen_rows.size());
  // The skeleton gives the line ids without any cells; the text arrives later through the replace
  // operations.
  for (std::size_t i = 0; i < core.screen_rows.size(); ++i) {
    EXPECT_EQ(skeleton.screen_rows[i].line_id, core.screen_rows[i].line_id);
    EXPECT_TRUE(skeleton.screen_rows[i].cells.empty());
  }
  std::size_t appended = 0;
  std::vector<std::uint16_t> replaced;
  // Once a screen row has been replaced, no scrollback may follow, so the history is complete
  // before the screen is filled in.
  bool replacing = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_LE(protocol::plain_msg_encoded_size(messages[i]), budget);
    if (i == 0) continue;
    const TerminalPatchV2& p = patch_of(messages[i]);
    // Message 0 is the skeleton at state 0, so message i is patch i and covers that one step.
    EXPECT_EQ(p.from_state_seq, i);
    EXPECT_EQ(p.to_state_seq, i);
    EXPECT_EQ(p.base_snapshot_id, skeleton.snapshot_id);
    // The skeleton already carries the attribute table, so the patches must not send attributes
    // again.
    EXPECT_TRUE(p.attrs.empty());
    EXPECT_FALSE(p.attrs_base_len.has_value());
    for (const auto& op : p.ops) {
      if (const auto* a = std::get_if<protocol::AppendScrollbackOp>(&op)) {
        EXPECT_FALSE(replacing);
        EXPECT_EQ(p.ops.size(), 1u);
        appended += a->rows.size();
      } else {
        const auto& r = std::get<protocol::ReplaceRowOp>(op);
        replacing = true;
        EXPECT_EQ(r.line, core.screen_rows[r.row]);
        replaced.push_back(r.row);
      }
    }
  }
  EXPECT_EQ(appended, window_rows);
  ASSERT_EQ(replaced.size(), core.screen_rows.size());
  // The rows are replaced once each and in order from 0, which also rules out a gap or a
  // duplicate.
  for (std::size_t i = 0; i < replaced.size(); ++i) EXPECT_EQ(replaced[i], i);
  EXPECT_EQ(core.state_seq, messages.size() - 1);
  // Retained: the newest bootstrap patches that a replay could still take together.
  std::size_t first_kept = messages.size();
  std::uint64_t kept_bytes = 0;
  // Walks back from the newest patch and stops at the first that would push the total over the
  // replay limit, so what is kept is an unbroken run at the end. It stops before message 0, which
  // is a snapshot and not a patch.
  while (first_kept > 1) {
    const std::uint64_t size = protocol::plain_msg_encoded_size(messages[first_kept - 1]);
    if (kept_bytes + size > core.limits.replay_max_bytes) break;
    kept_bytes += size;
    --first_kept;
  }
  ASSERT_EQ(core.retained_patches.size(), messages.size() - first_kept);
  for (std::size_t i = first_kept; i < messages.size(); ++i)
    EXPECT_EQ(core.retained_patches[i - first_kept], patch_of(messages[i]));
}

TEST(TerminalSnapshotTest, BootstrapUnderASmallBudget) {
  TerminalCore core = make_core(40, 6, 6000);
  // 60 lines, the green one and the last make 62 on six rows, so 56 have scrolled off. That is
  // under the 72 rows of twelve screens, and the window holds them all.
  feed(core, lines(60) + "\x1b[32mgreen on screen\x1b[m\r\nlast");
  const std::size_t window = scrollback_window_rows(core).size();
  ASSERT_EQ(window, 56u);
  // A snapshot in parts must drop this number: expect_bootstrap wants the skeleton at 0 and the
  // patches counted from 1.
  core.state_seq = 9;
  auto messages = build_full_snapshot_messages(core, false);
  ASSERT_TRUE(messages.has_value()) << messages.error().message;
  expect_bootstrap(core, *messages, 6000, window);
}

TEST(TerminalSnapshotTest, EachRowAloneWhenTwoDoNotFit) {
  TerminalCore core = make_core(200, 3);
  feed(core, lines(3, std::string(190, 'r')) + "x");
  const TerminalRow& row = core.history[0];
  // Measures a patch with just this row in it. The budget set from it leaves three bytes over, far
  // too few for another row of more than 190 characters.
  const std::uint64_t one_row = protocol::terminal_patch_msg_encoded_size(
      TerminalPatchV2{"run", 1, 1, 1, {}, std::nullopt, {protocol::AppendScrollbackOp{{row}}}});
  core.limits.relay_budget = one_row + 3;
  auto messages = build_full_snapshot_messages(core, false);
  ASSERT_TRUE(messages.has_value()) << messages.error().message;
  // Window rows one per patch.
  for (std::size_t i = 1; i <= core.history.size(); ++i) {
    const auto& op = std::get<protocol::AppendScrollbackOp>(patch_of((*messages)[i]).ops.at(0));
    EXPECT_EQ(op.rows.size(), 1u);
  }
}

TEST(TerminalSnapshotTest, BootstrapErrorTexts) {
  {
    // 400 bytes are too few even for the skeleton. The error names the size and the budget, and
    // the core must be left as though no snapshot had been tried.
    TerminalCore core = make_core(40, 3, 400);
    const std::uint64_t seq = core.state_seq;
    auto messages = build_full_snapshot_messages(core, false);
    ASSERT_FALSE(messages.has_value());
    EXPECT_TRUE(
        messages.error().message.starts_with("terminal bootstrap snapshot exceeds relay budget: "));
    EXPECT_TRUE(messages.error().message.ends_with(" > 400"));
    EXPECT_FALSE(core.snapshot_issued);
    EXPECT_EQ(core.state_seq, seq);
  }
  {
    TerminalCore core = make_core(40, 2);
    // Three lines on two rows: the h's scroll off and the s's stay on the screen, so there is one
    // full row on each side to run into the limit.
    feed(core, std::string(40, 'h') + "\r\n\r\n" + std::string(40, 's'));
    // Sizes the skeleton the core would send: first snapshot id, state 0, and both screen rows
    // with their ids but no cells. The budget below is large enough for it, so the failure comes
    // from the rows.
    const std::uint64_t skeleton = protocol::terminal_snapshot_msg_encoded_size(
        TerminalSnapshotV2{"run",
                           1,
                           0,
                           40,
                           2,
                           "",
                           core.cursor,
                           {},
                           core.palette,
                           core.attr_table,
                           false,
                           {},
                           {TerminalRow{core.screen_rows[0].line_id, false, {}},
                            TerminalRow{core.screen_rows[1].line_id, false, {}}}});
    core.limits.relay_budget = skeleton + 40;
    const std::size_t retained = core.retained_patches.size();
    auto messages = build_full_snapshot_messages(core, false);
    ASSERT_FALSE(messages.has_value());
    EXPECT_EQ(messages.error().message, "single terminal scrollback row exceeds relay budget");
    // An empty window skips the scrollback step, which fails first otherwise, and lets the screen
    // row error be reached.
    messages = build_snapshot_messages(core, false, {});
    ASSERT_FALSE(messages.has_value());
    EXPECT_EQ(messages.error().message, "single terminal screen row exceeds relay budget");
    EXPECT_FALSE(core.snapshot_issued);
    EXPECT_EQ(core.retained_patches.size(), retained);
  }
  // 65537 rows would need index 65536, one more than 16 bits hold; 65536 rows end at 65535 and are
  // accepted.
  auto ops = rows_to_replace_ops(std::vector<TerminalRow>(65537));
  ASSERT_FALSE(ops.has_value());
  EXPECT_EQ(ops.error().message, "terminal screen row index exceeds protocol range");
  EXPECT_EQ(rows_to_replace_ops(std::vector<TerminalRow>(65536))->size(), 65536u);
}

// Gives a different colour for every i below 65536: 1000 becomes red 232, green 3. Blue stays 7,
// which keeps these apart from the colours the tests feed as text.
CellAttr colour(int i) {
  return CellAttr{
      TerminalColor::rgb(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7), {}};
}

// The attributes a row shows, cell by cell.
std::vector<CellAttr> shown(const TerminalRow& row, const std::vector<CellAttr>& table) {
  // Compares attributes and not ids, because compaction may renumber the table. at() throws if a
  // row points past the end of it.
  std::vector<CellAttr> out;
  for (const auto& run : row.cells)
    for (std::size_t i = 0; i < run.cells.size(); ++i) out.push_back(table.at(run.attr_id));
  return out;
}

TEST(TerminalSnapshotTest, CompactionOfAFullTableBeforeTheSnapshot) {
  TerminalCore core = make_core(20, 2);
  feed(core, "\x1b[38;2;1;1;1mkept\x1b[m\r\n\r\n\x1b[38;2;2;2;2mscreen\x1b[m");
  ASSERT_EQ(core.history.size(), 1u);
  // Fills the table with colours that no cell uses. Each is new because it depends on the table's
  // size, so the size grows by one a turn and the loop ends.
  while (core.attr_table.size() < kAttrTableLimit)
    intern_attr(core.attr_table, core.attr_map,
                colour(static_cast<int>(core.attr_table.size()) + 1000));
  const std::vector<CellAttr> before_history = shown(core.history[0], core.attr_table);
  const std::vector<CellAttr> before_screen = shown(core.screen_rows[1], core.attr_table);
  const std::vector<CellAttr> before_entry =
      shown(core.transcript.entries()[0].rows[0], core.attr_table);

  // The full table is compacted before the snapshot is built. What remains is the default entry,
  // the colour in the history and the one on the screen, which makes 3, and rows in the history,
  // the screen and the transcript must still show the same attributes.
  auto messages = build_full_snapshot_messages(core, false);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(core.attr_table.size(), 3u);
  const TerminalSnapshotV2& s = snapshot_of((*messages)[0]);
  EXPECT_EQ(s.attrs, core.attr_table);
  EXPECT_EQ(shown(core.history[0], core.attr_table), before_history);
  EXPECT_EQ(shown(core.screen_rows[1], core.attr_table), before_screen);
  EXPECT_EQ(shown(core.transcript.entries()[0].rows[0], core.attr_table), before_entry);
  ASSERT_EQ(s.scrollback_window.size(), 1u);
  EXPECT_EQ(shown(s.scrollback_window[0], s.attrs), before_history);
  EXPECT_EQ(core.attrs_sent, 3u);
  EXPECT_EQ(core.attr_map.size(), 3u);
  // Id 3 is the next free place, which shows that the map was rebuilt along with the table.
  EXPECT_EQ(intern_attr(core.attr_table, core.attr_map, colour(77)), 3u);  // room again
}

// A cell drawn while the table was full shows the default attribute; once a snapshot's
// compaction made room, the next sync gives it its own, though its screen row did not change.
TEST(TerminalSnapshotTest, ACellThatFellBackGetsItsAttributeAfterCompaction) {
  TerminalCore core = make_core(20, 2);
  while (core.attr_table.size() < kAttrTableLimit)
    intern_attr(core.attr_table, core.attr_map,
                colour(static_cast<int>(core.attr_table.size()) + 1000));
  // The table has no place left for this colour, so the cells get id 0, the default.
  feed(core, "\x1b[38;2;9;9;9mlate\x1b[m");
  ASSERT_EQ(core.screen_rows[0].cells.size(), 1u);
  EXPECT_EQ(core.screen_rows[0].cells[0].attr_id, 0u);
  const std::uint64_t line_id = core.screen_rows[0].line_id;

  ASSERT_TRUE(build_full_snapshot_messages(core, false).has_value());
  // Empty input still runs a sync, which compares the rows again. This is how the new attribute
  // gets in without a byte of output.
  auto out = feed_terminal_output(core, "");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(core.screen_rows[0].cells.size(), 1u);
  const std::uint32_t id = core.screen_rows[0].cells[0].attr_id;
  EXPECT_EQ(core.attr_table.at(id).fg, TerminalColor::rgb(9, 9, 9));
  EXPECT_NE(core.screen_rows[0].line_id, line_id);  // a changed row takes a fresh id
  ASSERT_EQ(out->patches.size(), 1u);
  ASSERT_FALSE(out->patches[0].ops.empty());
  // The renderer was sent the row with the default attribute, so the corrected row has to go out
  // as a replacement.
  const auto* replace = std::get_if<protocol::ReplaceRowOp>(&out->patches[0].ops[0]);
  ASSERT_NE(replace, nullptr);
  EXPECT_EQ(replace->row, 0u);
  EXPECT_EQ(replace->line, core.screen_rows[0]);
}

TEST(TerminalSnapshotTest, CompactionAfterAFailedAttemptAndWhenNothingCanGo) {
  TerminalCore core = make_core(20, 2);
  feed(core, "\x1b[38;2;1;1;1mkept\x1b[m\r\n\r\n\x1b[4mscreen\x1b[m");
  // Puts a row among those still waiting to be sent, so the test covers that compaction rewrites
  // its ids as well.
  core.pending_scrollback = {core.history[0]};
  // The 300 unused colours leave the table well below its limit, so it isn't compacted up front.
  // The budget, 1000 bytes under the present size, makes the first attempt fail, and dropping the
  // colours is what lets the second succeed.
  for (int i = 0; i < 300; ++i) intern_attr(core.attr_table, core.attr_map, colour(i + 5000));
  const std::uint64_t small =
      protocol::terminal_snapshot_msg_encoded_size(build_snapshot(core)) - 1000;
  core.limits.relay_budget = small;
  core.retained_patches.push(TerminalPatchV2{}, 10, 10, 1000);
  auto messages = build_full_snapshot_messages(core, false);
  ASSERT_TRUE(messages.has_value()) << messages.error().message;
  EXPECT_EQ(core.attr_table.size(), 3u);
  EXPECT_EQ(snapshot_of((*messages)[0]).attrs, core.attr_table);
  EXPECT_EQ(shown(core.pending_scrollback[0], core.attr_table),
            shown(core.history[0], core.attr_table));
  // Equal attributes alone would also pass if both rows had fallen back to the default, so the id
  // is checked too.
  EXPECT_NE(core.pending_scrollback[0].cells[0].attr_id, 0u);

  // Every entry in use: nothing to drop, the first error stands.
  core.limits.relay_budget = 300;
  // With no unused entry there is nothing to gain, and compaction reports that by returning no
  // value. The snapshot then fails with the size error for the 300-byte budget.
  EXPECT_FALSE(compact_attr_table(core).has_value());
  auto failed = build_full_snapshot_messages(core, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.ends_with(" > 300"));
}

TEST(TerminalSnapshotTest, RealSizeBootstrapOfADistinctlyColouredScreen) {
  TerminalCore core = make_core(512, 512);
  // Makes sure the grid was not cut down, as the size check below relies on 512 by 512, or 262144,
  // coloured cells.
  ASSERT_EQ(core.rows, 512u);
  feed(core, testing::distinct_coloured_screen(512, 512));
  EXPECT_GT(protocol::terminal_snapshot_msg_encoded_size(build_snapshot(core)), 983040u);
  auto messages = build_full_snapshot_messages(core, false);
  ASSERT_TRUE(messages.has_value()) << messages.error().message;
  // The text fills the screen without scrolling, so no scrollback is expected and the patches
  // replace the 512 rows alone.
  expect_bootstrap(core, *messages, 983040, 0);
}

}  // namespace
}  // namespace quillmox::terminal_mirror
