// The terminal core: construction, size clamp, cells and runs, line ids, history, transcript
// entries, the attribute table, the feed's operations and their packing into patches.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "terminal_mirror/resume.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "terminal_mirror/vt_sync.hpp"
#include "protocol/message_sizes.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::CellAttr;
using protocol::CellRun;
using protocol::PatchOp;
using protocol::PlainMsg;
using protocol::TerminalCell;
using protocol::TerminalColor;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;

// Builds a core with fixed inputs so that tests can compare exact ids, sizes and times. The clock
// is set after limits is received, so it replaces any clock a caller puts there. retain is the
// number of patches kept for replay, and 0 keeps none.
TerminalCore make_core(std::uint16_t cols = 80, std::uint16_t rows = 24,
                       TerminalCoreLimits limits = {}, std::uint64_t retain = 4096) {
  limits.now_unix_ms = [] { return std::uint64_t{1700000000000}; };
  return new_terminal_core({"run", retain, {cols, rows}}, default_terminal_palette(),
                           std::move(limits));
}

// Unwraps the feed result for tests that expect success. A failed feed marks the test as failed
// but doesn't stop it, and the caller goes on with an empty FeedOutput. Tests that expect an error
// call feed_terminal_output directly instead.
FeedOutput feed(TerminalCore& core, std::string_view bytes) {
  auto out = feed_terminal_output(core, bytes);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? std::move(*out) : FeedOutput{};
}

// Joins the cell texts and ignores attributes. The continuation cell of a wide character has an
// empty text, so the character appears once. Trailing default blanks were trimmed when the row was
// stored, so they don't appear here.
std::string row_text(const TerminalRow& row) {
  std::string text;
  for (const CellRun& run : row.cells)
    for (const protocol::CellView cell : run.cells) text += cell.text;
  return text;
}

// Copies out the operations of one type in patch order, so a test can check their payload.
// op_kinds gives only the kinds, but keeps the order across different types.
template <class Op>
std::vector<Op> ops_of(const TerminalPatchV2& patch) {
  std::vector<Op> found;
  for (const PatchOp& op : patch.ops)
    if (const Op* o = std::get_if<Op>(&op)) found.push_back(*o);
  return found;
}

std::vector<std::size_t> op_kinds(const TerminalPatchV2& patch) {
  std::vector<std::size_t> kinds;
  for (const PatchOp& op : patch.ops) kinds.push_back(op.index());
  return kinds;
}

// These numbers are the positions of the alternatives in the PatchOp variant, as index() returns
// them. Reordering or inserting alternatives there means these must change too, or the order
// checks compare the wrong kinds.
constexpr std::size_t kReplaceRow = 2, kSetCursor = 4, kSetTitle = 5, kSetMode = 7, kSwitchAlt = 8,
                      kBell = 9, kAppend = 10;

TEST(TerminalCoreTest, NewCoreAndItsStats) {
  TerminalCore core = make_core();
  ASSERT_EQ(core.screen_rows.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(core.screen_rows[i].line_id, i + 1);
    EXPECT_TRUE(core.screen_rows[i].cells.empty());
  }
  // The 24 empty rows took ids 1 to 24, so the next free one is 25.
  EXPECT_EQ(core.next_line_id, 25u);
  // Id 0 is the default attribute from the start. That is why attrs_sent begins at 1 below: this
  // entry never has to be sent as new.
  EXPECT_EQ(core.attr_table, std::vector<CellAttr>{CellAttr{}});
  EXPECT_EQ(core.cursor, (protocol::CursorState{0, 0, true, protocol::CursorStyle::kBlock}));
  EXPECT_EQ(core.snapshot_id, 1u);
  EXPECT_EQ(core.next_snapshot_id, 2u);
  // The core already has a snapshot id of 1 and a next id of 2, although no snapshot has gone out
  // yet.
  EXPECT_FALSE(core.snapshot_issued);
  EXPECT_EQ(core.attrs_sent, 1u);
  EXPECT_EQ(terminal_core_stats(core), (TerminalCoreStats{0, 0, 0, 80, 24, false, false}));
}

TEST(TerminalCoreTest, DefaultPaletteIsTheBuiltInTable) {
  const std::uint8_t table[16][3] = {
      {12, 12, 12},    {197, 15, 31},  {19, 161, 14},  {193, 156, 0},
      {0, 55, 218},    {136, 23, 152}, {58, 150, 221}, {204, 204, 204},
      {118, 118, 118}, {231, 72, 86},  {22, 198, 12},  {249, 241, 165},
      {59, 120, 255},  {180, 0, 158},  {97, 214, 214}, {242, 242, 242}};
  const protocol::PaletteState p = new_terminal_core_default_palette({"r", 0, {10, 10}}).palette;
  EXPECT_EQ(p.default_fg, TerminalColor::rgb(0, 0, 0));
  EXPECT_EQ(p.default_bg, TerminalColor::rgb(255, 255, 255));
  EXPECT_EQ(p.cursor, TerminalColor::rgb(0, 0, 0));
  ASSERT_EQ(p.ansi.size(), 16u);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(p.ansi[i], TerminalColor::rgb(table[i][0], table[i][1], table[i][2])) << i;
}

// A start size beyond the limits is cut in each dimension rather than refused, and the rows are
// allocated for the cut size: 5000 by 5000 becomes 4096 columns by 64 rows.
TEST(TerminalCoreTest, TheCoreClampsItsStartGrid) {
  const TerminalCore core = make_core(5000, 5000);
  EXPECT_EQ((base::TerminalGrid{core.cols, core.rows}), (base::TerminalGrid{4096, 64}));
  EXPECT_EQ(core.screen_rows.size(), 64u);
}

TEST(TerminalCoreTest, FeedingOneCharacterKeepsUnchangedRowIds) {
  TerminalCore core = make_core();
  FeedOutput out = feed(core, "A");
  // Only the row whose content changed takes a new id. A receiver can therefore treat an equal
  // line id as unchanged content.
  EXPECT_EQ(core.screen_rows[0].line_id, 25u);
  for (std::size_t i = 1; i < 24; ++i) EXPECT_EQ(core.screen_rows[i].line_id, i + 1);
  // A sync sets aside one id for each visible row, used or not: 25 + 24 = 49, although 23 of the
  // rows keep their old id. Ids grow but may have gaps.
  EXPECT_EQ(core.next_line_id, 49u);
  EXPECT_EQ(core.cursor.col, 1u);
  ASSERT_EQ(out.patches.size(), 1u);
  EXPECT_EQ(op_kinds(out.patches[0]), (std::vector<std::size_t>{kReplaceRow, kSetCursor}));
  // "A" is drawn with the default attribute, which counts as sent already, so the patch carries no
  // table.
  EXPECT_TRUE(out.patches[0].attrs.empty());
  EXPECT_EQ(core.state_seq, 1u);
}

TEST(TerminalCoreTest, SplitUtf8AndCellForms) {
  TerminalCore core = make_core(20, 4);
  EXPECT_TRUE(feed(core, "\xc3").patches.empty());  // half of "é": nothing on screen yet
  EXPECT_EQ(row_text(core.screen_rows[0]), "");
  feed(core, "\xa9");
  EXPECT_EQ(row_text(core.screen_rows[0]), "\xc3\xa9");

  // A wide character with a coloured pen: its continuation cell carries the default attribute.
  feed(core, "\r\n\x1b[31m\xe4\xb8\xad\x1b[m");
  // This is a reference into the core's own rows, so it's read before the next feed changes the
  // screen.
  const TerminalRow& wide = core.screen_rows[1];
  ASSERT_EQ(wide.cells.size(), 2u);
  EXPECT_EQ(wide.cells[0].cells, (protocol::RunCells{{"\xe4\xb8\xad", 2}}));
  // The red pen was interned as a new attribute, so the character and its continuation fall into
  // two runs even though they form one glyph.
  EXPECT_NE(wide.cells[0].attr_id, 0u);
  EXPECT_EQ(wide.cells[1], (CellRun{0, {{"", 0}}}));  // the continuation at the end is not trimmed

  // Default blanks after "ab" go; blanks with a background stay as a run of their own.
  feed(core, "\r\nab   \r\nab\x1b[44m   \x1b[m");
  // The four lines exactly fill the four rows, so nothing scrolls and the row indexes still match
  // the order of the input.
  EXPECT_EQ(core.screen_rows[2].cells, (std::vector<CellRun>{{0, {{"a", 1}, {"b", 1}}}}));
  ASSERT_EQ(core.screen_rows[3].cells.size(), 2u);
  // The three blanks are visible because of their background, so trimming them would lose colour
  // on the receiver's screen.
  EXPECT_EQ(core.screen_rows[3].cells[1].cells.size(), 3u);
}

TEST(TerminalCoreTest, CompactAndExpandRuns) {
  // The two plain blanks at the end are trimmed. The blank of width 2 before them isn't a plain
  // blank and stops the trimming, so it survives as the last run.
  std::vector<CoreCell> cells = {{0, "a", 1}, {0, "b", 1}, {3, " ", 1}, {3, "c", 1},
                                 {0, " ", 2}, {0, " ", 1}, {0, " ", 1}};
  const std::vector<CellRun> runs = compact_row_runs(cells);
  EXPECT_EQ(runs, (std::vector<CellRun>{
                      {0, {{"a", 1}, {"b", 1}}}, {3, {{" ", 1}, {"c", 1}}}, {0, {{" ", 2}}}}));
  EXPECT_TRUE(compact_row_runs({{0, " ", 1}, {0, " ", 1}}).empty());
  // Expanding to fewer cells than the runs hold cuts in the middle of a run: three cells take "a",
  // "b" and the first cell of the second run.
  EXPECT_EQ(expand_row_cells(runs, 3),
            (std::vector<CoreCell>{{0, "a", 1}, {0, "b", 1}, {3, " ", 1}}));
  const std::vector<CoreCell> padded = expand_row_cells(runs, 7);
  // The length counts cells, not columns. The runs hold 2 + 2 + 1 = 5 cells, so two default blanks
  // are added, even though one cell is two columns wide.
  EXPECT_EQ(padded.size(), 7u);
  EXPECT_EQ(padded[6], (CoreCell{0, " ", 1}));
  // Padding and trimming are inverse here, so a row can be expanded, edited and compacted without
  // changing its stored form.
  EXPECT_EQ(compact_row_runs(padded), runs);
}

TEST(TerminalCoreTest, ScrollingOneLineFeedsHistoryTranscriptAndPatch) {
  TerminalCore core = make_core(10, 3);
  feed(core, "one\r\ntwo\r\nthree");
  // Taken while the three lines just fill the screen. The next feed scrolls exactly one row off,
  // and its patch must take the number after this one.
  const std::uint64_t seq_before = core.state_seq;
  FeedOutput out = feed(core, "\r\nfour");
  ASSERT_EQ(core.history.size(), 1u);
  EXPECT_EQ(row_text(core.history[0]), "one");
  EXPECT_EQ(terminal_core_stats(core).core_history, 1u);
  // The scrolled-off row's id comes after every id the visible rows took in the same sync.
  for (const TerminalRow& row : core.screen_rows) EXPECT_LT(row.line_id, core.history[0].line_id);

  ASSERT_EQ(core.transcript.entries().size(), 1u);
  const auto entry = core.transcript.entries()[0];
  EXPECT_EQ(entry.entry_id, 1u);
  EXPECT_EQ(entry.kind, protocol::TerminalTranscriptEntryKind::kNormalScrollback);
  // The entry carries the number of the patch that delivers the same row, which ties the
  // transcript to the patch stream.
  EXPECT_EQ(entry.state_seq, seq_before + 1);
  EXPECT_EQ(entry.cols, 10u);
  EXPECT_EQ(entry.captured_at_unix_ms, 1700000000000u);
  EXPECT_EQ(entry.rows, std::vector<TerminalRow>{core.history[0]});

  ASSERT_EQ(out.patches.size(), 1u);
  EXPECT_EQ(out.patches[0].from_state_seq, seq_before + 1);
  const std::vector<std::size_t> kinds = op_kinds(out.patches[0]);
  ASSERT_FALSE(kinds.empty());
  // Scrolled rows come before the screen operations, so a receiver stores "one" in its history
  // before the row that showed it is overwritten.
  EXPECT_EQ(kinds[0], kAppend);
  // Scrolling by one line moves every text up, so all three visible rows have new content and each
  // needs its own replacement.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kReplaceRow), 3);
  EXPECT_EQ(ops_of<protocol::AppendScrollbackOp>(out.patches[0])[0].rows,
            std::vector<TerminalRow>{core.history[0]});
}

TEST(TerminalCoreTest, FrozenDiscardsScrolledRows) {
  TerminalCore core = make_core(10, 3);
  core.frozen = true;
  const std::uint64_t ids_before = core.next_line_id;
  // Four lines on three rows push "a" off the top. A frozen core lets such a row go without
  // storing it in history or transcript, sending it or giving it an id.
  FeedOutput out = feed(core, "a\r\nb\r\nc\r\nd");
  EXPECT_TRUE(core.history.empty());
  EXPECT_TRUE(core.transcript.entries().empty());
  EXPECT_EQ(core.next_line_id, ids_before + 3);  // the visible rows only
  for (const TerminalPatchV2& p : out.patches)
    EXPECT_TRUE(ops_of<protocol::AppendScrollbackOp>(p).empty());
}

TEST(TerminalCoreTest, HistoryLimits) {
  // The expected values agree with 262144 divided by the column count, rounded down, and held to
  // at most 2048 rows: 262144 / 200 = 1310.72 gives 1310, while 80 columns would give 3276 and
  // meet the cap.
  EXPECT_EQ(history_limit(80), 2048u);
  EXPECT_EQ(history_limit(200), 1310u);
  EXPECT_EQ(history_limit(4096), 64u);
  TerminalCore core = make_core(200, 2);
  std::string lines;
  for (int i = 0; i < 1400; ++i) lines += "line " + std::to_string(i) + "\r\n";
  feed(core, lines);
  EXPECT_EQ(core.history.size(), 1310u);
  EXPECT_EQ(row_text(core.history.back()), "line 1398");
}

TEST(TerminalCoreTest, FullResetAnswersWithSnapshotAndKeepsOnlyLaterRows) {
  TerminalCore core = make_core(10, 2);
  feed(core, "a\r\nb\r\nc\r\n");
  ASSERT_FALSE(core.history.empty());
  // The literal is split after \x1b because "c" is a hex digit and would otherwise be read as part
  // of the escape. ESC c is the full terminal reset, placed here in the middle of one feed.
  FeedOutput out = feed(core,
                        "x\x1b"
                        "cone\r\ntwo\r\nthree");
  ASSERT_FALSE(out.messages.empty());
  // The reset can't be expressed as changes to the old screen, so the answer is a snapshot that
  // tells the app to drop its cache and brings no scrollback from before the reset.
  const auto& snap = std::get<protocol::TerminalSnapshotV2>(out.messages[0].value);
  EXPECT_TRUE(snap.reset_app_cache);
  EXPECT_TRUE(snap.scrollback_window.empty());
  ASSERT_EQ(core.history.size(), 1u);
  EXPECT_EQ(row_text(core.history[0]), "one");
  // The rows that scrolled off after the reset follow as a patch on the new snapshot.
  ASSERT_EQ(out.patches.size(), 1u);
  EXPECT_EQ(out.patches[0].base_snapshot_id, snap.snapshot_id);
  EXPECT_EQ(out.patches[0].from_state_seq, snap.state_seq + 1);
  // Only the scrolled row "one" needs an operation. The screen and cursor aren't sent again after
  // the snapshot.
  EXPECT_EQ(op_kinds(out.patches[0]), std::vector<std::size_t>{kAppend});
}

TEST(TerminalCoreTest, FullAttributeTableGivesIdZero) {
  TerminalCore core = make_core(10, 2);
  // The default entry plus 4095 distinct colours fill the table to its limit of 4096. The index
  // serves only to make each attribute different.
  for (int i = 1; i < 4096; ++i)
    intern_attr(core.attr_table, core.attr_map,
                CellAttr{TerminalColor::indexed(static_cast<std::uint16_t>(i)), {}});
  ASSERT_EQ(core.attr_table.size(), 4096u);
  const CellAttr fresh{TerminalColor::rgb(1, 2, 3), {}};
  // A full table doesn't fail: an unknown attribute falls back to id 0 and isn't recorded in the
  // map, so map and table stay in step. Attributes already interned are still found under their
  // own id, as the lookup of 7 shows.
  EXPECT_EQ(intern_attr(core.attr_table, core.attr_map, fresh), 0u);
  EXPECT_EQ(core.attr_table.size(), 4096u);
  EXPECT_EQ(core.attr_map.count(fresh), 0u);
  EXPECT_EQ(intern_attr(core.attr_table, core.attr_map, CellAttr{TerminalColor::indexed(7), {}}),
            7u);
  // The same fallback seen through a feed: the text is kept and only its colour is lost.
  feed(core, "\x1b[38;2;1;2;3mX");
  EXPECT_EQ(core.screen_rows[0].cells, (std::vector<CellRun>{{0, {{"X", 1}}}}));
}

TEST(TerminalCoreTest, OperationOrder) {
  TerminalCore core = make_core(10, 3);
  // Bracketed paste is switched off first, so that switching it on later is a real change and
  // yields an operation.
  feed(core, "\x1b[?2004l");
  // Alternate screen (and its cleared rows), bracketed paste on, application cursor on, a title, a
  // bell.
  FeedOutput out = feed(core, "abc\x1b[?1049hX\x1b[?2004h\x1b[?1h\x1b]0;T\x07\x07");
  ASSERT_EQ(out.patches.size(), 1u);
  const std::vector<std::size_t> kinds = op_kinds(out.patches[0]);
  // The order is fixed by the kind of operation, not by when the bytes arrived: the switch to the
  // alternate screen came before the title. One row is replaced because the other two were empty
  // and stay so. Of the two \x07 bytes, the first ends the title and the second rings the bell.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{kReplaceRow, kSetCursor, kSetTitle, kSwitchAlt,
                                             kSetMode, kSetMode, kBell}));
  // Both mode changes have the same variant index, so only their payload tells which is which.
  const auto modes = ops_of<protocol::SetModeOp>(out.patches[0]);
  EXPECT_EQ(modes[0], (protocol::SetModeOp{protocol::TerminalMode::kBracketedPaste, true}));
  EXPECT_EQ(modes[1], (protocol::SetModeOp{protocol::TerminalMode::kApplicationCursor, true}));
  // The bell was lowered; a feed that changes nothing emits nothing and takes no number.
  const std::uint64_t seq = core.state_seq;
  EXPECT_TRUE(feed(core, "").patches.empty());
  EXPECT_EQ(core.state_seq, seq);
  // The bell is an event rather than a state, so ringing it again gives a new patch even though
  // nothing on screen changed.
  out = feed(core, "\x07");
  ASSERT_EQ(out.patches.size(), 1u);
  EXPECT_EQ(op_kinds(out.patches[0]), std::vector<std::size_t>{kBell});
}

TEST(TerminalCoreTest, AttributeDeltas) {
  for (const bool incremental : {false, true}) {
    TerminalCore core = make_core(30, 2);
    // This switch decides how a patch with new attributes carries them: off sends the whole table,
    // on sends only the entries after attrs_sent together with the length they build on.
    core.incremental_attrs->store(incremental);
    for (int i = 1; i < 10; ++i)
      intern_attr(core.attr_table, core.attr_map,
                  CellAttr{TerminalColor::indexed(static_cast<std::uint16_t>(i)), {}});
    // Pretends that the default and the nine colours above have reached the receiver, so only the
    // two colours of the next feed are new.
    core.attrs_sent = 10;
    feed(core, "\x1b[38;2;9;9;9mA\x1b[38;2;8;8;8mB");
    ASSERT_EQ(core.attr_table.size(), 12u);
    // The feed above already sent them; check the delta on a core in the same state.
    TerminalCore probe = make_core(30, 2);
    probe.incremental_attrs->store(incremental);
    // The probe combines the finished table of 12 with the old count of 10, which is the state
    // just before the patch was emitted.
    probe.attr_table = core.attr_table;
    probe.attrs_sent = 10;
    const AttrTableDelta delta = attr_table_delta(probe);
    if (incremental) {
      EXPECT_EQ(delta.attrs,
                std::vector<CellAttr>(core.attr_table.begin() + 10, core.attr_table.end()));
      EXPECT_EQ(delta.attrs_base_len, 10u);
    } else {
      EXPECT_EQ(delta.attrs, core.attr_table);
      // Without a base length the list stands for the complete table, and a receiver replaces what
      // it has instead of appending.
      EXPECT_FALSE(delta.attrs_base_len.has_value());
    }
    EXPECT_EQ(core.attrs_sent, 12u);
    // The pen set by the previous feed is still active, so "C" uses an attribute that has been
    // sent. Both modes then send no table at all.
    const FeedOutput next = feed(core, "C");
    ASSERT_EQ(next.patches.size(), 1u);
    EXPECT_TRUE(next.patches[0].attrs.empty());
    EXPECT_FALSE(next.patches[0].attrs_base_len.has_value());
  }
}

TEST(TerminalCoreTest, ConsecutiveSequenceNumbers) {
  TerminalCore core = make_core();
  core.state_seq = 41;
  // Each patch covers one number, with from and to equal, and advances state_seq to it: 41 becomes
  // 42, then 43.
  const TerminalPatchV2 a = emit_patch(core, {protocol::BellOp{}});
  const TerminalPatchV2 b = emit_patch(core, {protocol::BellOp{}});
  EXPECT_EQ(a.from_state_seq, 42u);
  EXPECT_EQ(a.to_state_seq, 42u);
  EXPECT_EQ(b.from_state_seq, 43u);
  EXPECT_EQ(core.state_seq, 43u);
  core.state_seq = kU64Max;
  // At the maximum the number stays put instead of wrapping to 0, so it never runs backwards.
  EXPECT_EQ(emit_patch(core, {}).from_state_seq, kU64Max);
}

TEST(TerminalCoreTest, RetentionByCountAndBytes) {
  TerminalCore none = make_core(80, 24, {}, 0);
  emit_patch(none, {protocol::BellOp{}});
  EXPECT_TRUE(none.retained_patches.empty());

  TerminalCore core = make_core();
  // One patch more than the limit of 4096 drops the oldest, so the kept numbers run from 2 to
  // 4097.
  for (int i = 0; i < 4097; ++i) emit_patch(core, {protocol::BellOp{}});
  EXPECT_EQ(core.retained_patches.size(), 4096u);
  EXPECT_EQ(core.retained_patches.front().from_state_seq, 2u);
  EXPECT_EQ(core.retained_patches.back().from_state_seq, 4097u);

  TerminalCoreLimits small;
  const std::uint64_t one = protocol::terminal_patch_msg_encoded_size(TerminalPatchV2{
      "run", 1, 1, 1, {}, std::nullopt, {protocol::SetTitleOp{std::string(1000, 't')}}});
  // Three and a half patches of room: three fit and a fourth doesn't. Of the six emitted below,
  // patches 4 to 6 remain. The sequence numbers are small enough to encode in the same length, so
  // every patch has the size measured here.
  small.replay_max_bytes = 3 * one + one / 2;
  TerminalCore bounded = make_core(80, 24, small);
  for (int i = 0; i < 6; ++i) emit_patch(bounded, {protocol::SetTitleOp{std::string(1000, 't')}});
  EXPECT_EQ(bounded.retained_patches.size(), 3u);
  EXPECT_EQ(bounded.retained_patches.front().from_state_seq, 4u);
  EXPECT_LE(bounded.retained_patches.total_bytes(), small.replay_max_bytes);

  // Patches retained by a feed keep the size the packing counted: their exact size.
  TerminalCore fed = make_core(20, 3);
  feed(fed, "\x1b[1;32mgreen\x1b[m line\r\nsecond\r\nthird\r\nfourth\r\n\x1b]0;t\x07\x07");
  ASSERT_FALSE(fed.retained_patches.empty());
  for (std::size_t i = 0; i < fed.retained_patches.size(); ++i)
    EXPECT_EQ(fed.retained_patches.encoded_size(i),
              protocol::terminal_patch_msg_encoded_size(fed.retained_patches[i]));

  // So do feeds that add attributes while the whole table goes in each patch, then only the new
  // ones, and after a compaction rewrote the table under the sizes counted before it.
  TerminalCore growing = make_core(20, 3);
  // Each call makes 40 colours not used before, because the red part counts on from the previous
  // step. On 20 columns the 40 letters fill two rows, so the feed also scrolls.
  const auto colours = [&](int from) {
    std::string out;
    for (int i = from; i < from + 40; ++i)
      out += "\x1b[38;2;" + std::to_string(i) + ";" + std::to_string(i * 7 % 256) + ";9mx";
    return out + "\x1b[m\r\n";
  };
  for (int step = 0; step < 6; ++step) {
    if (step == 2) growing.incremental_attrs->store(true);
    if (step == 4) {
      // Emptying the screen and the history removes the references from rows to attributes, so the
      // compaction has entries to drop and really rewrites the table.
      growing.screen_rows.assign(growing.screen_rows.size(), TerminalRow{});
      growing.history.clear();
      ASSERT_TRUE(compact_attr_table(growing).has_value());
      growing.incremental_attrs->store(false);
    }
    // Leaves only this step's patches, so a mismatch is reported for the step that caused it.
    growing.retained_patches.clear();
    feed(growing, colours(step * 40));
    ASSERT_FALSE(growing.retained_patches.empty()) << "step " << step;
    for (std::size_t i = 0; i < growing.retained_patches.size(); ++i)
      EXPECT_EQ(growing.retained_patches.encoded_size(i),
                protocol::terminal_patch_msg_encoded_size(growing.retained_patches[i]))
          << "step " << step << ", patch " << i;
  }
}

// Small budgets make the packing paths reachable.
TerminalCoreLimits budget(std::uint64_t relay_budget) {
  TerminalCoreLimits limits;
  // The other limits keep their defaults, so a failure or a split in these tests comes from the
  // patch size alone.
  limits.relay_budget = relay_budget;
  return limits;
}

TEST(TerminalCoreTest, ManyScrolledRowsSplitIntoAppendPatchesThenTheOperations) {
  TerminalCore core = make_core(40, 4, budget(600));
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "scrolled line number " + std::to_string(i) + "\r\n";
  FeedOutput out = feed(core, lines);
  ASSERT_GT(out.patches.size(), 2u);
  std::vector<TerminalRow> appended;
  for (std::size_t i = 0; i < out.patches.size(); ++i) {
    const TerminalPatchV2& p = out.patches[i];
    EXPECT_LE(protocol::terminal_patch_msg_encoded_size(p), 600u);
    // Every split part is a patch of its own with its own number, without gaps, so a receiver can
    // apply them one at a time.
    EXPECT_EQ(p.from_state_seq, i + 1);
    for (const auto& op : ops_of<protocol::AppendScrollbackOp>(p))
      appended.insert(appended.end(), op.rows.begin(), op.rows.end());
    // A patch followed by another append patch may hold only rows. The last append patch is
    // exempt, since the screen operations may share its remaining room.
    if (i + 1 < out.patches.size() &&
        !ops_of<protocol::AppendScrollbackOp>(out.patches[i + 1]).empty()) {
      EXPECT_EQ(op_kinds(p),
                std::vector<std::size_t>{kAppend});  // only rows until the operations go
    }
  }
  // Forty lines with a final line break use 41 rows, and four of them stay on screen.
  EXPECT_EQ(appended.size(), 37u);
  EXPECT_EQ(appended, std::vector<TerminalRow>(core.history.begin(), core.history.end()));
  EXPECT_FALSE(ops_of<protocol::ReplaceRowOp>(out.patches.back()).empty());
}

TEST(TerminalCoreTest, AttributeOnlyPatchWhenNoRowFitsBesideTheDelta) {
  TerminalCore core = make_core(20, 2);
  // These five attributes are interned but not yet sent, so the next feed has to deliver a table
  // of six entries along with its rows.
  for (int i = 1; i < 6; ++i)
    intern_attr(core.attr_table, core.attr_map,
                CellAttr{TerminalColor::indexed(static_cast<std::uint16_t>(i)), {}});
  // The budget holds the delta alone, or one row alone, but not both.
  const TerminalRow row{
      99, false, {{0, {{"s", 1}, {"c", 1}, {"r", 1}, {"o", 1}, {"l", 1}, {"l", 1}}}}};
  const std::uint64_t delta_only = protocol::terminal_patch_msg_encoded_size(
      TerminalPatchV2{"run", 1, 1, 1, core.attr_table, std::nullopt, {}});
  const std::uint64_t row_only = protocol::terminal_patch_msg_encoded_size(
      TerminalPatchV2{"run", 1, 1, 1, {}, std::nullopt, {protocol::ReplaceRowOp{0, row}}});
  core.limits.relay_budget = std::max(delta_only, row_only) + 8;
  FeedOutput out = feed(core, "scroll\r\n\r\n");
  ASSERT_GE(out.patches.size(), 2u);
  // The table goes out first in a patch without operations, so the attribute ids are known before
  // a row uses them. It isn't repeated in the patch with the row.
  EXPECT_TRUE(out.patches[0].ops.empty());
  EXPECT_EQ(out.patches[0].attrs, core.attr_table);
  EXPECT_EQ(op_kinds(out.patches[1])[0], kAppend);
  for (const TerminalPatchV2& p : out.patches) {
    EXPECT_LE(protocol::terminal_patch_msg_encoded_size(p), core.limits.relay_budget);
  }
  EXPECT_TRUE(out.patches[1].attrs.empty());
}

TEST(TerminalCoreTest, ErrorTextsOfThePacking) {
  {
    TerminalCore core = make_core(60, 2, budget(120));
    // The extra line breaks push the full row into scrollback, which is packed before the screen
    // operations, so its error is the one reported.
    auto out = feed_terminal_output(core, std::string(60, 'x') + "\r\n\r\n");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "single terminal scrollback row exceeds relay budget");
  }
  {
    TerminalCore core = make_core(60, 2, budget(120));
    // Sixty characters fill the row without scrolling, since the wrap waits for the next
    // character. The same oversized row now fails as a screen operation, with the other text.
    auto out = feed_terminal_output(core, std::string(60, 'y'));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "single terminal patch operation exceeds relay budget");
  }
}

TEST(TerminalCoreTest, FailedFeedKeepsTheEmittedPatch) {
  // The scrolled row goes out alone; the long title that follows cannot fit anywhere.
  TerminalCore core = make_core(20, 2, budget(300));
  auto out = feed_terminal_output(core, "row\r\n\r\n\x1b]0;" + std::string(400, 't') + "\x07");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "single terminal patch operation exceeds relay budget");
  // Two patches went out before the title failed. Nothing is rolled back: their numbers stay used,
  // they remain available for replay and the scrolled row stays in history, so a later feed
  // continues from there.
  EXPECT_EQ(core.state_seq, 2u);
  ASSERT_EQ(core.retained_patches.size(), 2u);
  EXPECT_EQ(op_kinds(core.retained_patches[0]), std::vector<std::size_t>{kAppend});
  EXPECT_EQ(core.history.size(), 1u);
}

TEST(TerminalCoreTest, ProbeAgreesWithCountingTheBuiltPatch) {
  TerminalCore core = make_core(30, 3);
  core.incremental_attrs->store(true);
  feed(core, "\x1b[1;31mred\x1b[m \xe4\xb8\xad\x1b]0;title\x07");
  std::vector<PatchOp> ops;
  ops.push_back(protocol::ReplaceRowOp{1, core.screen_rows[0]});
  ops.push_back(protocol::SetTitleOp{"x"});
  ops.push_back(protocol::AppendScrollbackOp{{core.screen_rows[0], core.screen_rows[0]}});
  // Shaped like the next patch the core would emit: the following sequence number, and no
  // attributes because the feed above has already sent them.
  TerminalPatchV2 patch{
      core.run_id, core.snapshot_id, core.state_seq + 1, core.state_seq + 1, {}, {}, ops};
  const std::uint64_t exact = protocol::terminal_patch_msg_encoded_size(patch);
  patch.ops.clear();
  std::uint64_t ops_size = 0;
  for (const PatchOp& op : ops) ops_size += patch_op_encoded_size(op);
  // Replaces the one-byte header of the empty operation list with the header for three operations,
  // which is also one byte in MessagePack. The sizes can then be added up without building the
  // patch.
  EXPECT_EQ(protocol::terminal_patch_msg_encoded_size(patch) - 1 + 1 + ops_size, exact);
  EXPECT_EQ(
      append_scrollback_op_size(2, 2 * protocol::terminal_row_encoded_size(core.screen_rows[0])),
      patch_op_encoded_size(ops[2]));
  // replace_row is counted from its parts: every row index width, against the writer.
  for (std::uint16_t index : {0, 127, 128, 255, 256, 65535}) {
    // MessagePack writes an index up to 127 in one byte, up to 255 in two and up to 65535 in
    // three, so these values sit on both sides of each change in length.
    const PatchOp op = protocol::ReplaceRowOp{index, core.screen_rows[0]};
    EXPECT_EQ(patch_op_encoded_size(op),
              protocol::msgpack::encoded_size_with(
                  [&](protocol::Writer& w) { protocol::write_patch_op(w, op); }))
        << index;
  }
  TerminalCoreLimits limits = budget(exact);
  core.limits = limits;
  EXPECT_TRUE(patch_fits_budget(core, ops));
  // The limit is inclusive: a patch of exactly the budget fits, and one byte less refuses it.
  core.limits.relay_budget = exact - 1;
  EXPECT_FALSE(patch_fits_budget(core, ops));
}

TEST(TerminalCoreTest, TranscriptEntriesAreCutByTheLimits) {
  TerminalCoreLimits limits;
  limits.entry_max_cells = 25;  // two 10-cell rows per entry
  TerminalCore core = make_core(10, 2, limits);
  FeedOutput out =
      feed(core, "aaaaaaaaa\r\nbbbbbbbbb\r\nccccccccc\r\nddddddddd\r\neeeeeeeee\r\n\r\n");
  // Six line breaks use seven rows, of which two stay visible, so five scroll off. They are cut
  // into entries of two, two and one, since the cell limit has no room for a third row.
  ASSERT_EQ(core.history.size(), 5u);
  const auto& entries = core.transcript.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].rows.size(), 2u);
  EXPECT_EQ(entries[1].rows.size(), 2u);
  EXPECT_EQ(entries[2].rows.size(), 1u);
  EXPECT_EQ(entries[2].entry_id, 3u);
  // The store keeps the sizes the feed counted; they are the entries' exact sizes.
  std::uint64_t cells = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(core.transcript.entry_size(i), protocol::transcript_entry_encoded_size(
                                                 protocol::TranscriptEntryView::of(entries[i])));
    for (const auto& row : entries[i].rows) cells += row_cell_count(row);
  }
  EXPECT_EQ(core.transcript.cell_total(), cells);

  // A row over the byte limit on its own stays out of the transcript but still reaches the app.
  TerminalCoreLimits tiny;
  tiny.entry_max_bytes = 250;
  TerminalCore small = make_core(40, 2, tiny);
  out = feed(small, "short\r\n" + std::string(40, 'L') + "\r\nok\r\n\r\n");
  // The 40 letters exactly fill their line, and the line break after them doesn't add an empty
  // row, so three rows scroll off rather than four.
  ASSERT_EQ(small.history.size(), 3u);
  std::size_t rows_in_entries = 0;
  for (const auto& e : small.transcript.entries()) {
    EXPECT_LE(protocol::transcript_entry_encoded_size(protocol::TranscriptEntryView::of(e)), 250u);
    rows_in_entries += e.rows.size();
  }
  EXPECT_EQ(rows_in_entries, 2u);
  EXPECT_EQ(ops_of<protocol::AppendScrollbackOp>(out.patches[0])[0].rows.size(), 3u);
}

TEST(TerminalCoreTest, RefitCutsAndNeverPads) {
  TerminalCore core = make_core(100, 2);
  feed(core, std::string(95, 'w') + "\r\nshort\r\n\r\n");
  ASSERT_EQ(core.history.size(), 2u);
  // Changes the width directly, without a resize, so that only the history refit is exercised.
  core.cols = 80;
  refit_history_rows(core);
  EXPECT_EQ(row_text(core.history[0]), std::string(80, 'w'));
  EXPECT_EQ(row_text(core.history[1]), "short");
  core.cols = 100;
  refit_history_rows(core);
  // Widening again can't restore the 15 cells that were cut, and no blanks are added in their
  // place.
  EXPECT_EQ(row_text(core.history[0]), std::string(80, 'w'));
  // Cutting drops blanks left at the new edge.
  TerminalRow row{7, true, {{0, {{"a", 1}, {" ", 1}, {" ", 1}, {"b", 1}}}}};
  // The first three cells are "a" and two blanks. With "b" gone the blanks are at the end and are
  // trimmed too, while the line id and the flag stay as they were.
  refit_row(row, 3);
  EXPECT_EQ(row, (TerminalRow{7, true, {{0, {{"a", 1}}}}}));
}

// The number N of a row "line N".
int line_number(const TerminalRow& row) { return std::stoi(row_text(row).substr(5)); }

// A renderer that missed more rows than a snapshot's window holds, in more patches than a resume
// replays: the answer is a snapshot whose window begins after the renderer's newest row (line ids
// grow), and the transcript, paged back from its newest entry to that row, holds every row
// between. Nearer, within the replay limits, the patches themselves bring every row.
TEST(ResumeBeyondTheWindow, TheTranscriptHoldsEveryRowTheSnapshotLeavesOut) {
  TerminalCore core = make_core(40, 24);
  // Builds a snapshot before any line is fed, so the resume requests below name one that exists.
  ASSERT_TRUE(build_full_snapshot_messages(core, false));
  int fed = 0;
  // Feeds each line on its own so that every line makes its own patch, which is what takes the far
  // request beyond the replay limits. The counter runs on across calls, so line numbers have no
  // gaps.
  const auto feed_lines = [&](int count) {
    for (int i = 0; i < count; ++i) feed(core, "line " + std::to_string(fed++) + "\r\n");
  };
  feed_lines(30);
  ASSERT_FALSE(core.history.empty());
  const TerminalRow held = core.history.back();
  const protocol::ResumeV2 behind{core.run_id, core.state_seq, core.snapshot_id, "legacy", 0};
  feed_lines(300);
  const protocol::ResumeV2 near{core.run_id, core.state_seq, core.snapshot_id, "legacy", 0};
  feed_lines(100);

  auto replay = resume_terminal_stream(core, near);
  ASSERT_TRUE(replay);
  std::vector<int> replayed;
  for (const PlainMsg& m : *replay) {
    ASSERT_EQ(m.kind(), protocol::PlainMsgKind::kTerminalPatchV2);
    for (const auto& op : ops_of<protocol::AppendScrollbackOp>(std::get<TerminalPatchV2>(m.value)))
      for (const TerminalRow& row : op.rows) replayed.push_back(line_number(row));
  }
  ASSERT_EQ(replayed.size(), 100u);
  for (std::size_t i = 1; i < replayed.size(); ++i) EXPECT_EQ(replayed[i], replayed[i - 1] + 1);

  auto answer = resume_terminal_stream(core, behind);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->front().kind(), protocol::PlainMsgKind::kTerminalSnapshotV2);
  const auto& window =
      std::get<protocol::TerminalSnapshotV2>(answer->front().value).scrollback_window;
  // The window is capped at twelve screens of 24 rows, which is fewer than the 400 missed rows and
  // leaves a gap for the transcript to fill.
  ASSERT_EQ(window.size(), 12u * 24u);
  const std::uint64_t window_first = window.front().line_id;
  ASSERT_GT(window_first, held.line_id);

  std::vector<int> between;
  // Starts empty, which asks for the newest page. Later it holds an entry id, and the next page
  // ends before that entry.
  std::optional<std::uint64_t> before;
  for (bool reached = false; !reached;) {
    const auto chunk = build_transcript_chunk(core, {core.run_id, before, 50});
    ASSERT_FALSE(chunk.entries.empty());
    std::vector<int> page;
    for (const auto& entry : chunk.entries) {
      for (const TerminalRow& row : entry.rows) {
        // Ends the paging once a row the renderer already has turns up. The rest of the page is
        // still read, since it can also hold missed rows.
        if (row.line_id <= held.line_id) reached = true;
        if (row.line_id > held.line_id && row.line_id < window_first)
          page.push_back(line_number(row));
      }
    }
    // Pages arrive from newest to oldest, but rows within a page run forwards, so each page goes
    // in front of those collected before.
    between.insert(between.begin(), page.begin(), page.end());
    if (!chunk.has_more) break;
    // The first entry of a page is its oldest. It's excluded from the next page, or its rows would
    // be counted twice.
    before = chunk.entries.front().entry_id;
  }
  // 400 rows missed, the newest 288 in the window, the 112 before it from the transcript.
  ASSERT_EQ(between.size(), 400u - window.size());
  EXPECT_EQ(between.front(), line_number(held) + 1);
  for (std::size_t i = 1; i < between.size(); ++i) EXPECT_EQ(between[i], between[i - 1] + 1);
  EXPECT_EQ(line_number(window.front()), between.back() + 1);
}

}  // namespace
}  // namespace quillmox::terminal_mirror
