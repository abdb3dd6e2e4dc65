/*
 * Checks the transcript store on its own: appending and evicting entries, recording screens as
 * frames, compressing old entries, and cutting pages out of what is left. Scrollback lines and
 * frames enter through small helpers and share one sequence of ids, so many tests can name the
 * entries they expect by number. After most kinds of change the byte and cell totals the store
 * keeps are counted again from its entries, because eviction and paging rest on them. The paging
 * tests plan a chunk, build it and encode it, and require all three to agree on the size. Limits
 * are often measured from a probe store first, so that a test can sit exactly on a bound or one
 * byte beside it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal_mirror/transcript_store.hpp"
#include "protocol/message_sizes.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::CellRun;
using protocol::TerminalCell;
using protocol::TerminalRow;
using protocol::TerminalTranscriptEntryKind;
using protocol::TerminalTranscriptEntryV2;
using protocol::WireFragment;
using Kind = TerminalTranscriptEntryKind;

constexpr std::uint64_t kBudget = 983040;

// One run of `attr` holding one cell per character of `text`.
TerminalRow row_of(const std::string& text, std::uint64_t line_id = 1, std::uint32_t attr = 0) {
  // Empty text gives a row without runs, not a row with one empty run, so a blank line looks the
  // same wherever a test makes it.
  CellRun run{attr, {}};
  for (char c : text) run.cells.push_back(TerminalCell{std::string(1, c), 1});
  TerminalRow row{line_id, false, {}};
  if (!run.cells.empty()) row.cells = {std::move(run)};
  return row;
}

// Many bytes in few cells: 100 cells of 50 bytes hold 5000 bytes of text, so a test can reach the
// byte limits long before the cell limits.
TerminalRow wide_row(std::size_t cells, std::size_t text_bytes, std::uint64_t line_id) {
  CellRun run{1, {}};
  for (std::size_t i = 0; i < cells; ++i)
    run.cells.push_back(TerminalCell{std::string(text_bytes, 'w'), 1});
  return TerminalRow{line_id, false, {run}};
}

// Line ids count up from the first: three lines from 100 get 100, 101 and 102. Drawing the same
// text with another start gives a screen that differs in its line ids alone.
std::vector<TerminalRow> screen_of(const std::vector<std::string>& lines,
                                   std::uint64_t first_line_id = 1) {
  std::vector<TerminalRow> rows;
  for (const auto& line : lines) rows.push_back(row_of(line, first_line_id++));
  return rows;
}

// The id is read from the store but moves on only when an entry is pushed, so each entry must be
// pushed before the next one is built.
TerminalTranscriptEntryV2 scrollback_entry(const TranscriptStore& store, const std::string& text) {
  return TerminalTranscriptEntryV2{
      store.next_entry_id(), "run", 7,           Kind::kNormalScrollback, 80,
      {row_of(text)},        1000,  std::nullopt};
}

void push_lines(TranscriptStore& store, int count) {
  // Texts of one length, so that every entry counts alike.
  for (int i = 0; i < count; ++i) {
    // Counting from 1000 keeps the number at four digits, so each text is nine characters and nine
    // cells. The tests that multiply the size of one entry depend on this.
    push_transcript_entry(store, scrollback_entry(store, "line " + std::to_string(1000 + i)));
  }
}

std::vector<std::uint64_t> ids_of(const std::vector<TerminalTranscriptEntryV2>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : entries) ids.push_back(e.entry_id);
  return ids;
}

std::vector<std::uint64_t> ids_of(const TranscriptStore& store) { return ids_of(store.entries()); }

// The totals the store keeps, counted again from its entries.
void expect_totals_exact(const TranscriptStore& store) {
  // Counts from the entries themselves, so a total that drifted during a push, an eviction, a
  // rewrite or a compression shows up here.
  std::uint64_t bytes = 0, cells = 0;
  const auto entries = store.entries();
  for (std::size_t i = 0; i < store.size(); ++i) {
    const auto& entry = entries[i];
    const auto size =
        protocol::transcript_entry_encoded_size(protocol::TranscriptEntryView::of(entry));
    EXPECT_EQ(store.entry_size(i), size) << "entry " << entry.entry_id;
    bytes += size;
    // A cell counts as one whatever its width, so a wide character and its continuation cell make
    // two.
    for (const auto& row : entry.rows)
      for (const auto& run : row.cells) cells += run.cells.size();
  }
  EXPECT_EQ(store.encoded_total(), bytes);
  EXPECT_EQ(store.cell_total(), cells);
}

// The sequence number and the capture time are the same for every recording, so whether a frame is
// new depends only on the rows, the kind, the width and the record of the last frame.
void record(TranscriptStore& store, const std::vector<TerminalRow>& rows,
            Kind kind = Kind::kAltScreenFrame, std::uint16_t cols = 80) {
  record_screen_frame(store, kind, rows, 42, "run", cols, 1234);
}

TEST(TranscriptStore, IdsStartAtOneAndTheOldestIsEvictedPastTwoThousand) {
  TranscriptStore store;
  EXPECT_EQ(store.next_entry_id(), 1u);
  push_lines(store, 2);
  EXPECT_EQ(ids_of(store), (std::vector<std::uint64_t>{1, 2}));
  // 2 and 1999 pushes make 2001 entries, one over the default limit, so only id 1 goes and the
  // next id does not fall back.
  push_lines(store, 1999);
  ASSERT_EQ(store.size(), 2000u);
  EXPECT_EQ(store.entries().front().entry_id, 2u);
  EXPECT_EQ(store.entries().back().entry_id, 2001u);
  EXPECT_EQ(store.next_entry_id(), 2002u);
  expect_totals_exact(store);
}

TEST(TranscriptStore, EvictsByBytesAndByCells) {
  TranscriptStore probe;
  push_lines(probe, 1);
  // Measured from a real entry instead of written down, so the limits below stay right if the
  // encoding changes.
  const std::uint64_t entry_bytes = probe.encoded_total();
  const std::uint64_t entry_cells = probe.cell_total();
  struct Case {
    const char* name;
    TranscriptLimits limits;
  };
  // A limit is inclusive: three times the size keeps three entries. One byte less than four times
  // the size still keeps three, as a fourth would go over. Six pushes therefore leave ids 4, 5 and
  // 6 in every case.
  const Case cases[] = {
      {"bytes", {.max_bytes = 3 * entry_bytes}},
      {"bytes, one short", {.max_bytes = 4 * entry_bytes - 1}},
      {"cells", {.max_cells = 3 * entry_cells}},
  };
  for (const auto& c : cases) {
    TranscriptStore store(c.limits);
    push_lines(store, 6);
    EXPECT_EQ(ids_of(store), (std::vector<std::uint64_t>{4, 5, 6})) << c.name;
    expect_totals_exact(store);
  }
  // An entry over the store's limits on its own is evicted right away; the id stays used.
  TranscriptStore tiny({.max_bytes = entry_bytes - 1});
  push_lines(tiny, 1);
  EXPECT_EQ(tiny.size(), 0u);
  EXPECT_EQ(tiny.next_entry_id(), 2u);
  EXPECT_EQ(tiny.encoded_total(), 0u);
}

TEST(TranscriptStore, PopRemovesTheOldestAndOnlyItsOwnFrameRecord) {
  TranscriptStore store;
  // Popping an empty store reports false and changes nothing, which lets a caller loop until the
  // store is empty.
  EXPECT_FALSE(pop_transcript_entry(store));
  push_lines(store, 1);
  record(store, screen_of({"top"}));
  ASSERT_TRUE(store.last_frame());
  // The frame takes id 2 because the scrollback entry before it took 1.
  EXPECT_EQ(store.last_frame()->frame_id, 2u);
  EXPECT_TRUE(pop_transcript_entry(store));  // the scrollback entry: the record stays
  EXPECT_TRUE(store.last_frame());
  EXPECT_TRUE(pop_transcript_entry(store));  // the frame itself
  EXPECT_FALSE(store.last_frame());
  EXPECT_EQ(store.encoded_total(), 0u);
  EXPECT_EQ(store.cell_total(), 0u);
}

TEST(ScreenFrames, BlankScreensAreNotRecorded) {
  // Neither a colour on the spaces nor a wrap mark on an empty row makes a screen count as
  // content.
  TerminalRow coloured_spaces{1, false, {CellRun{5, {{" ", 1}, {" ", 1}}}, CellRun{0, {{" ", 1}}}}};
  TerminalRow wrapped_empty{2, true, {}};
  const std::vector<std::vector<TerminalRow>> blank = {
      {},
      screen_of(std::vector<std::string>(24, "")),
      screen_of({"   ", "", " "}),
      {coloured_spaces, wrapped_empty},
  };
  // A new store for each screen, so that a skip can only come from the screen being blank and not
  // from its repeating an earlier one.
  for (const auto& rows : blank) {
    TranscriptStore store;
    record(store, rows);
    EXPECT_EQ(store.size(), 0u) << rows.size() << " rows";
    EXPECT_FALSE(store.last_frame());
  }
  // A wide blank or a continuation cell is content.
  for (const auto& cell : {TerminalCell{" ", 2}, TerminalCell{"", 0}}) {
    TranscriptStore store;
    record(store, {TerminalRow{1, false, {CellRun{0, {cell}}}}});
    EXPECT_EQ(store.size(), 1u);
  }
}

TEST(ScreenFrames, ARepeatIsRecordedOnceAndAChangeAgain) {
  TranscriptStore store;
  const auto first = screen_of({"$ top", "load 1.0", ""}, 1);
  record(store, first);
  ASSERT_EQ(store.size(), 1u);
  const auto entry = store.entries().front();
  EXPECT_EQ(entry.entry_id, 1u);
  EXPECT_FALSE(entry.frame_fragment);  // one entry: its own id is the frame id
  EXPECT_EQ(entry.kind, Kind::kAltScreenFrame);
  EXPECT_EQ(entry.state_seq, 42u);
  EXPECT_EQ(entry.cols, 80u);
  EXPECT_EQ(entry.captured_at_unix_ms, 1234u);
  EXPECT_EQ(entry.rows, first);
  // The record holds the frame's id, its number of rows, the hash of its content, the number of
  // entries it takes, its width and its kind. A later screen is compared with this and not with
  // the stored rows.
  EXPECT_EQ(store.last_frame(),
            (LastFrameRecord{1, 3, screen_content_hash(first), 1, 80, Kind::kAltScreenFrame}));

  record(store, screen_of({"$ top", "load 1.0", ""}, 100));  // only line ids differ
  EXPECT_EQ(store.size(), 1u);

  const auto changed = screen_of({"$ top", "load 1.5", ""}, 200);
  record(store, changed);
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store.last_frame()->frame_id, 2u);
  record(store, changed);
  EXPECT_EQ(store.size(), 2u);

  // The same rows under another kind, at another width, or after the record was cleared: new.
  record(store, changed, Kind::kScreenFrame);
  record(store, changed, Kind::kScreenFrame, 100);
  store.clear_last_frame();
  record(store, changed, Kind::kScreenFrame, 100);
  // Two entries from before, then one each for the new kind, the new width and the cleared record.
  EXPECT_EQ(store.size(), 5u);
  expect_totals_exact(store);
}

// The hash decides whether a screen is a repeat: if it took in line ids, a redrawn screen would be
// recorded again, and if it left out anything visible, a change would be lost.
TEST(ScreenFrames, ContentHashLeavesOutLineIdsOnly) {
  const auto base = screen_of({"ab", "c"}, 1);
  EXPECT_EQ(screen_content_hash(base), screen_content_hash(screen_of({"ab", "c"}, 50)));
  // Each variant differs from the base in one thing: the wrap mark, an attribute, a cell width, a
  // letter, or an empty row more at the end.
  auto wrapped = base;
  wrapped[1].wrapped = true;
  auto recoloured = base;
  recoloured[0].cells.edit()[0].attr_id = 3;
  auto widened = base;
  widened[1].cells.edit()[0].cells = {{"c", 2}};
  for (const auto& other :
       {wrapped, recoloured, widened, screen_of({"ab", "d"}), screen_of({"ab", "c", ""})}) {
    EXPECT_NE(screen_content_hash(base), screen_content_hash(other));
  }
}

TEST(ScreenFrames, ALargeScreenIsCutIntoFragments) {
  TranscriptStore store;
  push_lines(store, 1);
  // The id the first fragment will get, which is also the frame id that all its fragments carry.
  // The line pushed before makes it 2, so it can't be confused with a fragment's index.
  const std::uint64_t k = store.next_entry_id();
  std::vector<TerminalRow> rows;
  for (std::uint64_t i = 0; i < 94; ++i) rows.push_back(wide_row(100, 50, i + 1));
  std::uint64_t row_bytes = 0;
  for (const auto& row : rows) row_bytes += protocol::terminal_row_encoded_size(row);
  // These two bounds make the split certain: the rows are too many for one entry of 524288 bytes,
  // yet leave room to spare in two.
  ASSERT_GT(row_bytes, 600000u);
  ASSERT_LT(row_bytes, 2 * 524288u - 1000);

  record(store, rows, Kind::kScreenFrame, 100);
  ASSERT_EQ(store.size(), 3u);
  const auto a = store.entries()[1];
  const auto b = store.entries()[2];
  EXPECT_EQ(a.entry_id, k);
  EXPECT_EQ(b.entry_id, k + 1);
  // A fragment names the frame's id, its own index from 0 and the number of fragments, so a reader
  // can tell when it holds the whole frame.
  EXPECT_EQ(a.frame_fragment, (WireFragment{k, 0, 2}));
  EXPECT_EQ(b.frame_fragment, (WireFragment{k, 1, 2}));
  EXPECT_EQ(a.rows.size() + b.rows.size(), rows.size());
  EXPECT_EQ(a.rows.front(), rows.front());
  EXPECT_EQ(b.rows.back(), rows.back());
  EXPECT_EQ(store.last_frame(),
            (LastFrameRecord{k, 94, screen_content_hash(rows), 2, 100, Kind::kScreenFrame}));

  // The first fragment holds as many top rows as the bound H allows: one more would break it.
  const protocol::TranscriptEntryView widest{~0ull, "run", ~0ull, Kind::kScreenFrame,
                                             100,   {},    ~0ull, WireFragment{~0ull, ~0u, ~0u}};
  // With every number at its largest this is the most an entry can take apart from its rows.
  // Cutting by it keeps a fragment within the limit whatever its real ids and times are.
  const std::uint64_t h = protocol::transcript_entry_encoded_size(widest);
  std::uint64_t first_rows = 0;
  for (const auto& row : a.rows) first_rows += protocol::terminal_row_encoded_size(row);
  const std::uint64_t n = a.rows.size();
  // The size of the row list's header: one byte below 16 rows, three from there on. The entry
  // measured above has an empty list, so its one byte is taken off before the real header is
  // added.
  const auto header = [](std::uint64_t count) -> std::uint64_t { return count < 16 ? 1 : 3; };
  EXPECT_LE(h - 1 + header(n) + first_rows, 524288u);
  // The next row is the first one of the second fragment. Adding it must go over the limit, which
  // shows that the cut was not made too early.
  EXPECT_GT(
      h - 1 + header(n + 1) + first_rows + protocol::terminal_row_encoded_size(b.rows.front()),
      524288u);
  for (std::size_t i = 1; i < store.size(); ++i) EXPECT_LE(store.entry_size(i), 524288u);
  expect_totals_exact(store);

  // Drawn again with other line ids: a repeat across both fragments.
  for (auto& row : rows) row.line_id += 1000;
  record(store, rows, Kind::kScreenFrame, 100);
  EXPECT_EQ(store.size(), 3u);
}

TEST(ScreenFrames, FragmentLimitsCountCells) {
  // 10 rows of 30 cells under a 100-cell entry limit: fragments of 3 rows.
  TranscriptStore store({.entry_max_cells = 100});
  std::vector<TerminalRow> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(row_of(std::string(30, 'a' + i)));
  record(store, rows);
  ASSERT_EQ(store.size(), 4u);
  // Three rows are 90 cells and a fourth would make 120, over the limit of 100, so ten rows split
  // into 3, 3, 3 and 1. All four name the frame id 1, while their own ids run from 1 to 4.
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(store.entries()[i].frame_fragment, (WireFragment{1, i, 4}));
    EXPECT_EQ(store.entries()[i].rows.size(), i < 3 ? 3u : 1u);
  }
}

TEST(ScreenFrames, FramesThatCouldNeverBeKeptAreNotRecorded) {
  std::vector<TerminalRow> rows;
  for (int i = 0; i < 6; ++i) rows.push_back(row_of(std::string(30, 'a' + i)));
  // One row fills an entry of 30 cells, so the six rows become six fragments, and their total is
  // the least a store needs to keep the frame.
  TranscriptStore probe({.entry_max_cells = 30});
  record(probe, rows);
  ASSERT_EQ(probe.size(), 6u);
  const std::uint64_t frame_bytes = probe.encoded_total();

  struct Case {
    const char* name;
    TranscriptLimits limits;
  };
  // Each case is short in one respect: 29 cells for a row of 30, five entries for six fragments,
  // one byte less than the frame takes, or 179 cells where six rows have 180.
  const Case cases[] = {
      {"a row over the entry cells", {.entry_max_cells = 29}},
      {"a row over the entry bytes", {.entry_max_bytes = 100}},
      {"more fragments than entries", {.max_entries = 5, .entry_max_cells = 30}},
      {"more bytes than the store", {.max_bytes = frame_bytes - 1, .entry_max_cells = 30}},
      {"more cells than the store", {.max_cells = 179, .entry_max_cells = 30}},
  };
  for (const auto& c : cases) {
    TranscriptStore store(c.limits);
    // An older entry is there to be lost: a frame that can't be kept must be turned down before
    // anything is evicted for it.
    push_lines(store, 1);
    const auto before = ids_of(store);
    const auto bytes = store.encoded_total();
    record(store, rows);
    EXPECT_EQ(ids_of(store), before) << c.name;
    EXPECT_EQ(store.encoded_total(), bytes) << c.name;
    // No id is used up, unlike a single entry pushed over the limits, which is added, evicted and
    // leaves its id spent.
    EXPECT_EQ(store.next_entry_id(), 2u) << c.name;
    EXPECT_FALSE(store.last_frame()) << c.name;
  }
  // At the limits exactly, the frame is kept.
  TranscriptStore exact(
      {.max_entries = 6, .max_bytes = frame_bytes, .max_cells = 180, .entry_max_cells = 30});
  record(exact, rows);
  EXPECT_EQ(exact.size(), 6u);
}

TEST(ScreenFrames, EvictionTakesAFragmentedFrameAsAWhole) {
  TranscriptStore store({.max_entries = 4, .entry_max_cells = 30});
  std::vector<TerminalRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(row_of(std::string(30, 'a' + i)));
  record(store, rows);   // ids 1..3, fragments of one frame
  push_lines(store, 1);  // id 4
  ASSERT_EQ(store.size(), 4u);
  ASSERT_TRUE(store.last_frame());
  push_lines(store, 1);  // five entries: the whole frame goes
  // Dropping id 1 alone would bring five entries back to the limit of four, but it would leave a
  // frame without its start. Ids 2 and 3 go with it, so the store ends below its limit.
  EXPECT_EQ(ids_of(store), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_FALSE(store.last_frame());
  expect_totals_exact(store);
}

TEST(TranscriptStore, OnlyEntriesOlderThanTheHotRowsAreCompressedInWholeBatches) {
  TranscriptStore store;
  for (int i = 0; i < 10; ++i) {  // 100 rows in ten entries
    TerminalTranscriptEntryV2 entry = scrollback_entry(store, "");
    entry.rows = screen_of(std::vector<std::string>(10, "line " + std::to_string(i)));
    push_transcript_entry(store, std::move(entry));
  }
  // Taken before anything is compressed, as the measure for what must read back unchanged after
  // each step.
  const auto hot = store.entries();
  // The steps run on one store and the cold count carries over, so their order matters. Three
  // entries are only 30 rows, so 35 hot rows need four. The 20 rows left by the first step are too
  // few for a batch of 30 but fill one of 20.
  struct Step {
    std::size_t hot_rows;
    std::size_t batch_rows;
    std::size_t cold;
  };
  // 35 hot rows keep the four newest entries hot. Of the six older ones a batch of 40 rows takes
  // four and leaves a tail short of the next batch; a smaller batch takes the tail; none kept hot
  // takes the rest once a batch is full.
  for (const Step s :
       {Step{35, 40, 4}, Step{35, 30, 4}, Step{35, 20, 6}, Step{0, 1000, 6}, Step{0, 10, 10}}) {
    store.compress_cold(s.hot_rows, s.batch_rows);
    EXPECT_EQ(store.cold_size(), s.cold) << s.hot_rows << " " << s.batch_rows;
    EXPECT_EQ(store.entries(), hot);
    expect_totals_exact(store);
  }
  // The last frame stays hot, so that a repeat of it is told without decoding.
  record(store, screen_of({"frame"}));
  // The frame is entry 11 and the lines are 12 to 14, so entries newer than the last frame exist
  // too.
  push_lines(store, 3);
  const auto all = store.entries();
  store.compress_cold(0, 1);
  // Even with no rows to keep hot the count stays at ten. Cold entries are the oldest ones without
  // a gap, so compression stops at the frame and the lines after it stay hot as well.
  EXPECT_EQ(store.cold_size(), 10u);
  EXPECT_EQ(store.entries(), all);
  // Eviction goes through the cold chunks in order.
  for (std::size_t popped = 1; pop_transcript_entry(store); ++popped) {
    // Fourteen entries are popped: the first ten pops each take a cold one, and from the tenth on
    // none is left. The subtraction is guarded because the count is unsigned.
    EXPECT_EQ(store.cold_size(), popped < 10 ? 10 - popped : 0);
    if (store.size() > 0) {
      EXPECT_EQ(store.entries(0, 1)[0], all[popped]);
    }
  }
}

TEST(TranscriptStore, RewritingRowsCountsTheSizesAgain) {
  TranscriptStore store;
  // Attribute 300 becomes 1 below; the two need not take the same room in the encoding, so sizes
  // kept from before the rewrite would be wrong.
  std::vector<TerminalRow> rows = {row_of("abc", 1, 300)};
  record(store, rows);
  push_transcript_entry(store, scrollback_entry(store, "x"));
  store.rewrite_rows([](TerminalRow& row) {
    for (auto& run : row.cells.edit()) run.attr_id = run.attr_id == 300 ? 1 : 0;
  });
  EXPECT_EQ(store.entries().front().rows.front().cells.front().attr_id, 1u);
  // The content hash covers attribute ids, so the hash in the record no longer fits the rewritten
  // rows and the record has to go.
  EXPECT_FALSE(store.last_frame());
  expect_totals_exact(store);
}

// ---- Paging ----

struct ChunkCase {
  // An exclusive upper bound: the page ends just below this id. Without it the page ends at the
  // newest entry.
  std::optional<std::uint64_t> before;
  std::uint32_t max_entries;
  std::vector<std::uint64_t> ids;
  // Whether older entries than those in the page are still stored; evicted ones do not count.
  bool has_more;
};

// Plan, count and encoding agree, and the chunk decodes to itself.
protocol::TranscriptChunkV2 checked_chunk(const TranscriptStore& store,
                                          const std::vector<protocol::CellAttr>& attrs,
                                          const protocol::RequestTranscriptV2& request,
                                          std::uint64_t budget = kBudget) {
  // The plan settles the range and the size without building the chunk, so its size must be exact:
  // the budget is held to it.
  const auto plan = plan_transcript_chunk(store, "run", attrs, request, budget);
  auto chunk = build_transcript_chunk(store, "run", attrs, request, budget);
  EXPECT_EQ(chunk.terminal_run_id, "run");
  // The bound comes back as it was asked, even when it lies past the newest entry or below the
  // oldest one.
  EXPECT_EQ(chunk.before_entry_id, request.before_entry_id);
  EXPECT_EQ(chunk.attrs, attrs);
  EXPECT_EQ(protocol::transcript_chunk_msg_encoded_size("run", chunk.before_entry_id, chunk.entries,
                                                        chunk.attrs),
            plan.planned_size);
  const protocol::PlainMsg message{chunk};
  const auto bytes = protocol::encode_plain_msg(message);
  EXPECT_TRUE(bytes);
  if (!bytes) return chunk;
  EXPECT_EQ(bytes->size(), plan.planned_size);
  EXPECT_LE(bytes->size(), budget);
  const auto decoded = protocol::decode_plain_msg(*bytes);
  EXPECT_TRUE(decoded);
  if (decoded) {
    EXPECT_EQ(std::get<protocol::TranscriptChunkV2>(decoded->value), chunk);
  }
  return chunk;
}

TEST(TranscriptChunk, PagesOverTheStoredIds) {
  TranscriptStore store({.max_entries = 10});
  push_lines(store, 14);
  ASSERT_EQ(ids_of(store), (std::vector<std::uint64_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  protocol::CellAttr bold;
  bold.bold = true;
  const std::vector<protocol::CellAttr> attrs = {protocol::CellAttr{}, bold};
  // With ids 5 to 14 stored, a bound of 10 and a count of 3 give 7, 8 and 9, and 5 and 6 are still
  // to come. A count of 0 is taken as 1. A bound at or below the oldest id gives an empty page and
  // nothing more, which ends a reader's paging, and a huge count just gives all that is there.
  const ChunkCase cases[] = {
      {10, 3, {7, 8, 9}, true},
      {std::nullopt, 0, {14}, true},
      {5, 3, {}, false},
      {3, 3, {}, false},
      {100, 3, {12, 13, 14}, true},
      {6, 5, {5}, false},
      {std::nullopt, 10, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, false},
      {std::nullopt, 4000000000u, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, false},
  };
  for (const auto& c : cases) {
    // The run named in the request does not matter: the chunk is filled all the same and carries
    // the store's run.
    const auto chunk = checked_chunk(store, attrs, {"other run", c.before, c.max_entries});
    EXPECT_EQ(ids_of(chunk.entries), c.ids) << (c.before ? *c.before : 0) << "/" << c.max_entries;
    EXPECT_EQ(chunk.has_more, c.has_more) << (c.before ? *c.before : 0) << "/" << c.max_entries;
  }
  TranscriptStore empty;
  const auto none = checked_chunk(empty, attrs, {"run", std::nullopt, 5});
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.has_more);
}

TEST(TranscriptChunk, TakesOnlyTheNewestEntriesThatFitTheBudget) {
  TranscriptStore store;
  push_lines(store, 20);
  const std::vector<protocol::CellAttr> attrs = {protocol::CellAttr{}};
  // The size of a chunk without entries, its one-byte list header included, so up to fifteen
  // entries add only their own bytes.
  const auto base = protocol::transcript_chunk_msg_encoded_size("run", std::nullopt, {}, attrs);
  const std::uint64_t entry = store.entry_size(0);
  // Room for three entries and not a byte more, then one byte less.
  const std::uint64_t three = base + 3 * entry;
  EXPECT_EQ(ids_of(checked_chunk(store, attrs, {"run", std::nullopt, 20}, three).entries),
            (std::vector<std::uint64_t>{18, 19, 20}));
  // One byte short drops the oldest of the three, never the newest, and the page says that more is
  // left.
  const auto two = checked_chunk(store, attrs, {"run", std::nullopt, 20}, three - 1);
  EXPECT_EQ(ids_of(two.entries), (std::vector<std::uint64_t>{19, 20}));
  EXPECT_TRUE(two.has_more);
  // Sixteen entries need the three-byte list header.
  const std::uint64_t sixteen = base + 2 + 16 * entry;
  EXPECT_EQ(checked_chunk(store, attrs, {"run", std::nullopt, 20}, sixteen).entries.size(), 16u);
  EXPECT_EQ(checked_chunk(store, attrs, {"run", std::nullopt, 20}, sixteen - 1).entries.size(),
            15u);
}

TEST(TranscriptChunk, RealSizeEntriesFillTheRelayBudget) {
  // Frames cut at 524288 bytes: a chunk holds one such entry beside a full attribute table.
  TranscriptStore store;
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<TerminalRow> rows;
    // The text grows from 50 to 52 bytes a cell, so no frame repeats the one before. Each is cut
    // in two, which makes the six entries.
    for (std::uint64_t i = 0; i < 94; ++i) rows.push_back(wide_row(100, 50 + frame, i + 1));
    record(store, rows, Kind::kScreenFrame, 100);
  }
  ASSERT_EQ(store.size(), 6u);
  std::vector<protocol::CellAttr> attrs(4096);
  for (std::size_t i = 0; i < attrs.size(); ++i)
    attrs[i].fg = protocol::TerminalColor::indexed(static_cast<std::uint16_t>(i));
  // Once from the newest entry and once below id 4, where the page ends at the first fragment of
  // the second frame: a page may cut a frame in half.
  for (std::optional<std::uint64_t> before :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4}}) {
    const auto chunk = checked_chunk(store, attrs, {"run", before, 100});
    EXPECT_FALSE(chunk.entries.empty());
    EXPECT_TRUE(chunk.has_more);
  }
}

}  // namespace
}  // namespace quillmox::terminal_mirror
