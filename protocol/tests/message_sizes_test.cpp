// Exact message sizes: the worked sizes, and every count equal to the encoded length.
#include <gtest/gtest.h>

#include <random>

#include "protocol/message_sizes.hpp"

namespace quillmox::protocol {
namespace {

// Measures by really encoding. The result is dereferenced without a check, so the message passed
// in must be one that encodes.
std::uint64_t encoded_length(const PlainMsg& m) { return encode_plain_msg(m)->size(); }

// Literal sizes that can be worked out by hand. A heartbeat is a bare string of nine letters plus
// one header byte, which gives 10. The payload -1 in ProcessExit is a single byte, so it costs no
// more than the default value.
TEST(MessageSizes, WorkedSizes) {
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{Heartbeat{}}), 10u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{ResizeAckV2{5}}), 28u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{ProcessExit{-1}}), 21u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{ProcessExit{}}), 21u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{InputEventV2{"legacy", 1, {1, 2, 3}}}), 62u);
  // The record takes 72 fixed bytes, 3 for the run id, 1 for each of the three numbers, 1 for the
  // empty attrs list, 1 for the ops header and 5 for the bell, 85 in all. The outer map header and
  // tag add 19, giving 104.
  const TerminalPatchV2 bell{"r1", 1, 2, 2, {}, std::nullopt, {BellOp{}}};
  EXPECT_EQ(terminal_patch_msg_encoded_size(bell), 104u);
  EXPECT_EQ(plain_msg_encoded_size(PlainMsg{bell}), 104u);
  const TerminalSnapshotV2 snapshot;
  EXPECT_EQ(terminal_snapshot_msg_encoded_size(snapshot), encoded_length(PlainMsg{snapshot}));
}

// Grows a chunk one entry at a time and checks what each entry adds to the size, so that a caller
// can predict the size of a chunk from the sizes of its entries.
TEST(MessageSizes, TranscriptChunkAndEntry) {
  std::vector<TerminalTranscriptEntryV2> entries;
  EXPECT_EQ(transcript_chunk_msg_encoded_size("", std::nullopt, entries, {}), 82u);
  TerminalTranscriptEntryV2 entry;
  entry.terminal_run_id = "run";
  entry.rows.resize(2);
  const std::uint64_t e = transcript_entry_encoded_size(TranscriptEntryView::of(entry));
  std::uint64_t previous = 82;
  for (int i = 1; i <= 16; ++i) {
    entries.push_back(entry);
    const std::uint64_t size = transcript_chunk_msg_encoded_size("", std::nullopt, entries, {});
    // Going from 15 to 16 entries changes the list header from one byte to three, so the sixteenth
    // entry adds two bytes beyond its own size.
    EXPECT_EQ(size, previous + e + (i == 16 ? 2 : 0)) << i;
    // The has_more flag alternates although the size function does not take it. Both boolean
    // values are one byte, so the size must not depend on it.
    const TranscriptChunkV2 chunk{"", std::nullopt, entries, {}, i % 2 == 0};
    EXPECT_EQ(size, encoded_length(PlainMsg{chunk}));
    previous = size;
  }
  // A fragment adds 15 bytes for its key, 40 fixed bytes and three one-byte numbers: 58. Without a
  // fragment the key is not written at all.
  TerminalTranscriptEntryV2 fragment = entry;
  fragment.frame_fragment = WireFragment{0, 0, 1};
  EXPECT_EQ(transcript_entry_encoded_size(TranscriptEntryView::of(fragment)), e + 58);
  EXPECT_EQ(terminal_row_encoded_size(entry.rows[0]),
            msgpack::encoded_size_with([&](Writer& w) { write_terminal_row(w, entry.rows[0]); }));
}

// The layout stated independently of the writers: each value's size as fixed bytes (header and
// keys) plus the sizes of its variable parts, by the form table.
std::uint64_t U(std::uint64_t v) {
  // Size of an unsigned integer in its shortest form, marker included. For example 127 takes 1
  // byte, 200 takes 2, 300 takes 3 and 70000 takes 5.
  return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : v < (1ull << 32) ? 5 : 9;
}
// Values from zero up use the unsigned forms. The negative side stops at the five-byte form, so
// the argument must fit in 32 bits. For example -32 takes 1 byte, -33 takes 2 and -129 takes 3.
std::uint64_t I(std::int64_t v) {
  if (v >= 0) return U(static_cast<std::uint64_t>(v));
  return v >= -32 ? 1 : v >= -128 ? 2 : v >= -32768 ? 3 : 5;
}
// Header plus payload, counted in bytes and not in characters: the three-byte character used below
// gives 4.
std::uint64_t S(std::string_view s) {
  const std::uint64_t n = s.size();
  return n + (n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5);
}
// Size of a list header alone. Lists have no form with an 8-bit count, so the size goes from 1
// straight to 3 at 16 elements.
std::uint64_t A(std::uint64_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }
// Size of a field name. It assumes a one-byte string header, so the name must be shorter than 32
// bytes.
std::uint64_t N(std::string_view name) { return 1 + name.size(); }

// Runs a record writer against the counting writer, for types whose size has no function of its
// own in the tests below.
template <class T, class WriteFn>
std::uint64_t sized(const T& value, WriteFn write) {
  return msgpack::encoded_size_with([&](Writer& w) { write(w, value); });
}

// Builds the expected sizes from the inside out, so a wrong constant in a small record also shows
// up in the records that contain it.
TEST(MessageSizes, FixedSizesOfTheLayout) {
  const TerminalCell wide_cell{"\xe4\xb8\xad", 200};
  const TerminalCell empty_cell{"", 0};
  const CellRun run{70000, {wide_cell, empty_cell}};
  // The cells take 12 + 4 + 2 = 18 and 12 + 1 + 1 = 14 bytes. The run around them is then 15 + 5 +
  // 1 + 32 = 53.
  const std::uint64_t cell_sizes = (12 + S(wide_cell.text) + U(200)) + (12 + S("") + U(0));
  const std::uint64_t run_size = 15 + U(70000) + A(2) + cell_sizes;
  const TerminalRow row{1ull << 40, true, {run, CellRun{}}};
  // 24 + 9 + 1 + 53 + 17 = 104 bytes. The second run is empty and still costs its 15 fixed bytes,
  // a zero and an empty list header.
  const std::uint64_t row_size = 24 + U(1ull << 40) + A(2) + run_size + (15 + U(0) + A(0));
  const TerminalColor rgb = TerminalColor::rgb(255, 0, 128);
  const CellAttr attr{TerminalColor::indexed(300), rgb, true, false, true, false, true, false};
  // An indexed colour of 300 takes 9 + 3 = 12 bytes and the rgb colour 12 + 2 + 1 + 2 = 17, so the
  // attribute takes 90. The boolean values are one byte in either state and sit in the fixed 61.
  const std::uint64_t attr_size = 61 + (9 + U(300)) + (12 + U(255) + U(0) + U(128));
  const CursorState bar{500, 7, true, CursorStyle::kBar};
  const PaletteState palette{TerminalColor::default_color(), TerminalColor::indexed(5), rgb,
                             std::vector<TerminalColor>(16, TerminalColor::indexed(200))};
  // The list of exactly 16 colours needs the three-byte header. The total is 35 + 8 + 10 + 17 + 3
  // + 16 * 11 = 249.
  const std::uint64_t palette_size =
      35 + 8 + (9 + U(5)) + (12 + U(255) + U(0) + U(128)) + A(16) + 16 * (9 + U(200));
  const WireFragment fragment{1ull << 33, 3, 300};

  TerminalTranscriptEntryV2 entry{70000,
                                  "run",
                                  9,
                                  TerminalTranscriptEntryKind::kAltScreenFrame,
                                  300,
                                  {row, row},
                                  1700000000000ull,
                                  std::nullopt};
  // The 17 is the kind, written as the 16-letter name alt_screen_frame with a one-byte header. The
  // two rows add 208, and the whole entry comes to 319.
  const std::uint64_t entry_size =
      71 + U(70000) + S("run") + U(9) + 17 + U(300) + A(2) + 2 * row_size + U(1700000000000ull);
  TerminalTranscriptEntryV2 fragment_entry = entry;
  fragment_entry.frame_fragment = fragment;

  TerminalPatchV2 patch{"r1", 1, 2, 300, {attr}, std::nullopt, {BellOp{}, SetTitleOp{"t"}}};
  // 72 + 3 + 1 + 1 + 3 + 1 + 90 + 1 + 5 + 13 = 190. The bell is a bare string, while the title is
  // a one-entry map holding its text.
  const std::uint64_t patch_size =
      72 + S("r1") + U(1) + U(2) + U(300) + A(1) + attr_size + A(2) + 5 + (11 + S("t"));
  TerminalPatchV2 based_patch = patch;
  // 65536 is the first value that needs five bytes. Together with the 15-byte key the patch grows
  // by 20.
  based_patch.attrs_base_len = 65536;

  TerminalSnapshotV2 snapshot;
  snapshot.terminal_run_id = std::string(40, 'r');
  snapshot.snapshot_id = 3;
  snapshot.state_seq = 1ull << 32;
  snapshot.cols = 200;
  snapshot.rows = 50;
  snapshot.title = "title";
  snapshot.cursor = bar;
  snapshot.palette = palette;
  snapshot.attrs = {attr, CellAttr{}};
  snapshot.scrollback_window = {row};
  snapshot.screen_rows = std::vector<TerminalRow>(17, TerminalRow{});
  // The 17 default rows take 26 bytes each behind a three-byte list header. The second attribute
  // is the default one, with two default colours of 8 bytes each.
  const std::uint64_t snapshot_size = 179 + S(snapshot.terminal_run_id) + U(3) + U(1ull << 32) +
                                      U(200) + U(50) + S("title") + (24 + U(500) + U(7) + 4) +
                                      palette_size + A(2) + attr_size + (61 + 8 + 8) + A(1) +
                                      row_size + A(17) + 17 * (24 + U(0) + A(0));

  struct Case {
    const char* what;
    std::uint64_t counted;
    std::uint64_t expected;
  };
  // Subtracting N(name) removes a key that the field writer emits before its value. The 19 and 22
  // taken from the message sizes are the outer map header and tag, which leaves the bare record to
  // compare.
  const Case cases[] = {
      {"TerminalCell, three-byte text, width 200", sized(wide_cell, write_terminal_cell),
       12 + S("\xe4\xb8\xad") + U(200)},
      {"TerminalCell, empty", sized(empty_cell, write_terminal_cell), 14},
      {"CellRun", cell_run_encoded_size_exact(run), run_size},
      {"TerminalRow", terminal_row_encoded_size(row), row_size},
      {"TerminalColor default", sized(TerminalColor::default_color(), write_terminal_color), 8},
      {"TerminalColor indexed 300", sized(TerminalColor::indexed(300), write_terminal_color),
       9 + U(300)},
      {"TerminalColor rgb", sized(rgb, write_terminal_color), 12 + U(255) + U(0) + U(128)},
      {"CellAttr", cell_attr_encoded_size_exact(attr), attr_size},
      {"CellAttr default", cell_attr_encoded_size_exact(CellAttr{}), 77},
      {"attrs field", attrs_field_encoded_size(std::vector<CellAttr>{attr, CellAttr{}}),
       6 + A(2) + attr_size + 77},
      {"CursorState block",
       sized(CursorState{1, 2, false, CursorStyle::kBlock}, write_cursor_state), 24 + 1 + 1 + 6},
      {"CursorState bar", sized(bar, write_cursor_state), 24 + U(500) + U(7) + 4},
      {"CursorState underline",
       sized(CursorState{0, 0, true, CursorStyle::kUnderline}, write_cursor_state),
       24 + 1 + 1 + 10},
      {"TerminalModes (after its key)",
       sized(TerminalModes{true, false, true}, write_terminal_modes_field) - N("modes"), 50},
      {"PaletteState", sized(palette, write_palette_state), palette_size},
      {"WireFragment (after its key)",
       sized(std::optional(fragment), write_wire_fragment_field) - N("frame_fragment"),
       40 + U(1ull << 33) + U(3) + U(300)},
      {"transcript entry", transcript_entry_encoded_size(TranscriptEntryView::of(entry)),
       entry_size},
      {"transcript entry with a fragment",
       transcript_entry_encoded_size(TranscriptEntryView::of(fragment_entry)),
       entry_size + 15 + 40 + U(1ull << 33) + U(3) + U(300)},
      {"patch record", terminal_patch_msg_encoded_size(patch) - 19, patch_size},
      {"patch record with attrs_base_len", terminal_patch_msg_encoded_size(based_patch) - 19,
       patch_size + 15 + U(65536)},
      {"snapshot record", terminal_snapshot_msg_encoded_size(snapshot) - 22, snapshot_size},
      {"empty snapshot record", terminal_snapshot_msg_encoded_size(TerminalSnapshotV2{}) - 22,
       179 + S("") + 4 * U(0) + S("") + (24 + 2 + 6) + (35 + 3 * 8 + A(0)) + A(0) + A(0) + A(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.counted, c.expected) << c.what;
}

// Checks the operations with the same size functions. The run here takes 32 bytes and the row 58,
// so three appended rows come to 25 + 1 + 174 = 200.
TEST(MessageSizes, FixedSizesOfPatchOperations) {
  const CellRun run{3, {TerminalCell{"a", 1}}};
  const std::uint64_t run_size = 15 + U(3) + A(1) + (12 + S("a") + U(1));
  const TerminalRow row{9, false, {run}};
  const std::uint64_t row_size = 24 + U(9) + A(1) + run_size;
  const CursorState cursor{300, 2, true, CursorStyle::kUnderline};
  const PaletteState palette{TerminalColor::indexed(1),
                             TerminalColor::default_color(),
                             TerminalColor::rgb(1, 2, 3),
                             {TerminalColor::default_color()}};
  struct Case {
    PatchOp op;
    std::uint64_t expected;
  };
  // The three scroll deltas cover the one-byte form and both three-byte forms: -1 gives 36 bytes
  // in all, while -129 and 32767 both give 38.
  const Case cases[] = {
      {PutCellsOp{300, 70, {run, run}}, 26 + U(300) + U(70) + A(2) + 2 * run_size},
      {ClearRangeOp{1, 128, 65535, 70000}, 44 + U(1) + U(128) + U(65535) + U(70000)},
      {ReplaceRowOp{256, row}, 23 + U(256) + row_size},
      {ScrollRegionOp{0, 23, -1}, 33 + U(0) + U(23) + I(-1)},
      {ScrollRegionOp{0, 23, -129}, 33 + U(0) + U(23) + I(-129)},
      {ScrollRegionOp{0, 23, 32767}, 33 + U(0) + U(23) + I(32767)},
      {SetCursorOp{cursor}, 12 + (24 + U(300) + U(2) + 10)},
      {SetTitleOp{std::string(32, 't')}, 11 + S(std::string(32, 't'))},
      {SetPaletteOp{palette}, 13 + (35 + (9 + U(1)) + 8 + (12 + 3) + A(1) + 8)},
      {SetModeOp{TerminalMode::kBracketedPaste, true}, 41},
      {SetModeOp{TerminalMode::kApplicationCursor, false}, 44},
      {SwitchAltScreenOp{true}, 20},
      {BellOp{}, 5},
      {AppendScrollbackOp{{row, row, row}}, 25 + A(3) + 3 * row_size},
      {AppendScrollbackOp{}, 25 + A(0)},
  };
  for (const Case& c : cases) {
    // The label is looked up by the index of the variant, so the name table must list the
    // operations in the order of the PatchOp alternatives.
    EXPECT_EQ(sized(c.op, write_patch_op), c.expected) << enum_names::kPatchOp[c.op.index()];
  }
}

// Counts at the integer and string boundaries agree with the encoded length.
TEST(MessageSizes, CountsMatchLengthAtBoundaries) {
  // Values on both sides of each step in the unsigned forms, with the smallest and the largest
  // value added.
  const std::uint64_t numbers[] = {
      0, 127, 128, 255, 256, 65535, 65536, 4294967295ull, 4294967296ull, 18446744073709551615ull};
  const std::size_t lengths[] = {0, 31, 32, 255, 256, 65535, 65536};
  for (std::uint64_t n : numbers) {
    for (std::size_t len : lengths) {
      const std::string text(len, 'x');
      const std::vector<std::uint8_t> bytes(len, 7);
      // The casts drop high bits, so 65536 becomes 0 in a 16-bit field. That does no harm, because
      // the test compares two sizes of the same message and not a fixed number.
      const PlainMsg messages[] = {
          PlainMsg{InputEventV2{text, n, bytes}},
          PlainMsg{CliStatus{static_cast<std::uint16_t>(n), n, n, n, text, n}},
          PlainMsg{TerminalPatchV2{
              text, n, n, n, {}, static_cast<std::uint32_t>(n), {SetTitleOp{text}}}},
          PlainMsg{RequestTranscriptV2{text, n, static_cast<std::uint32_t>(n)}},
          PlainMsg{WorkspaceResponseEnvelope{
              text, text, WorkspaceError{WorkspaceErrorCode::kBusy, text, true}}},
      };
      for (const PlainMsg& m : messages) {
        EXPECT_EQ(plain_msg_encoded_size(m), encoded_length(m))
            << m.kind_name() << " " << n << " " << len;
      }
    }
  }
  // Rows are counted from their parts: line ids, attribute ids, run and cell counts and text
  // lengths at every header boundary.
  for (std::uint64_t n : numbers) {
    for (std::size_t len : lengths) {
      // Lengths 255 and 256 give 15 and 16 runs, the two sides of the one-byte list header. The
      // cell count is held at 17 for the two longest lengths, which keeps the rows small while the
      // text below still takes the full length.
      const std::size_t runs = len % 20, cells = len > 256 ? 17 : len;
      std::vector<CellRun> row_runs(runs, CellRun{static_cast<std::uint32_t>(n), {}});
      for (std::size_t i = 0; i < runs; ++i)
        row_runs[i].cells.resize(i == 0 ? cells : 1, TerminalCell{"x", 1});
      // Length 0 gives no runs, so there is no first run to extend. Otherwise one more cell
      // carries a text of the full length, and its width is the low byte of n.
      if (runs > 0)
        row_runs[0].cells.push_back(
            TerminalCell{std::string(len, 'y'), static_cast<std::uint8_t>(n)});
      const TerminalRow row{n, len % 2 == 1, std::move(row_runs)};
      EXPECT_EQ(terminal_row_encoded_size(row),
                msgpack::encoded_size_with([&](Writer& w) { write_terminal_row(w, row); }))
          << n << " " << len;
    }
  }
  // Starting from 5 shows that the function adds to the caller's total and does not reset it.
  std::uint64_t total = 5;
  ASSERT_TRUE(cell_runs_encoded_size({}, total));
  EXPECT_EQ(total, 6u);  // the empty list header
}

}  // namespace
}  // namespace quillmox::protocol
