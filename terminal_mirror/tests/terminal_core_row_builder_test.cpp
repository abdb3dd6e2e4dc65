// Scrolled-off rows against a plain reference builder. The core builds most rows as they leave
// the screen, straight from the emulator's row, and the rows that need a new attribute later from
// the captured copy; on random output (the attribute table filling up, RIS included) every row
// sent must equal compact_row_runs over the row's cells taken from a second emulator that only
// captures, with the attribute ids the core gave; a run is kept in the one-byte form exactly when
// all its cells are one byte and one column wide; and the row sent is the very allocation the
// history keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "terminal_mirror/terminal_core.hpp"
#include "terminal_mirror/tests/random_terminal_output.hpp"
#include "terminal_screen/emulator.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::TerminalRow;

TerminalCore make_core(std::uint16_t cols, std::uint16_t rows) {
  TerminalCoreLimits limits;
  limits.now_unix_ms = [] { return std::uint64_t{1700000000000}; };
  return new_terminal_core({"run", 64, {cols, rows}}, default_terminal_palette(), limits);
}

// Text in many colours (the table fills past its 4096 entries), a hundred attributes met again
// and again (more than the builder remembers, many sharing a place in its table), stretches of
// wide and combining characters, coloured blanks and text over them, long lines, the busy
// program's output and now and then a reset.
std::string output(std::mt19937& rng, bool resets) {
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  static const char* const kWide[] = {"\xe4\xb8\xad",
                                      "\xe6\x96\x87",
                                      "\xf0\x9f\x98\x80",
                                      "e\xcc\x81",
                                      "\xc3\xa9",
                                      "\xf0\x9f\x98\xb7\xef\xb8\x8f",
                                      "x"};
  std::string out;
  for (int i = 0; i < 40; ++i) {
    switch (pick(11)) {
      case 9:
        out += "\x1b[" + std::to_string(pick(2)) + ";38;5;" + std::to_string(pick(50)) + "mlvl ";
        break;
      case 10:
        out += "\x1b[4" + std::to_string(pick(8)) + "m\x1b[" + std::to_string(pick(6)) + "X";
        for (unsigned k = pick(12); k > 0; --k) out += kWide[pick(std::size(kWide))];
        break;
      case 0:
        out += "\x1b[38;2;" + std::to_string(pick(256)) + ";" + std::to_string(pick(256)) + ";" +
               std::to_string(pick(256)) + "m";
        break;
      case 1: out += "\x1b[4" + std::to_string(pick(8)) + "m  \x1b[m  "; break;
      case 2: out += "\r\n"; break;
      case 3: out += std::string(pick(90), 'x'); break;
      case 4: out += test::random_terminal_output(rng); break;
      case 5: out += "\xe4\xb8\xad e\xcc\x81 \xf0\x9f\x98\x80\x1b[m"; break;
      case 6:
        out += resets && pick(40) == 0 ? "\x1b"
                                         "c"
                                       : "\x1b[7m \x1b[27m";
        break;
      default: out += "\r\nline \x1b[1mbold\x1b[m\r\n"; break;
    }
  }
  return out;
}

// The reference: every column's cell (a default blank where the row kept none), the core's id for
// its attributes (0 for a default cell or one the full table never took), then the one plain
// run builder.
TerminalRow reference_row(const TerminalCore& core, const terminal_screen::CapturedRow& row) {
  std::vector<CoreCell> cells(row.cols, CoreCell{0, " ", 1});
  for (const auto& [col, cell] : row.cells) {
    if (col >= row.cols) continue;
    std::uint32_t id = 0;
    if (!cell.is_default()) {
      const auto it = core.attr_map.find(cell_attr_of(cell.attrs));
      id = it == core.attr_map.end() ? 0 : it->second;
    }
    const CellText text = cell_text(row, cell);
    cells[col] = {id, std::string(text.text), text.width};
  }
  return {0, row.wrapped, compact_row_runs(std::move(cells))};
}

// A screen row as the emulator's capture keeps it, for the same reference.
terminal_screen::CapturedRow kept_cells(const terminal_screen::Row& row) {
  terminal_screen::CapturedRow out;
  out.cols = static_cast<std::uint16_t>(row.size());
  out.wrapped = row.wrapped;
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (row.cells[c].is_default()) continue;
    terminal_screen::Cell& kept =
        out.cells.emplace_back(static_cast<std::uint16_t>(c), row.cells[c]).second;
    if (kept.is_cluster()) kept.set_cluster_slot(out.clusters.add(row.text(c)));
  }
  return out;
}

// Whether each run of `row` is in the one-byte form exactly when its cells all are one byte, one
// column wide: the builder writes such runs in that form straight away.
bool forms_follow_the_cells(const TerminalRow& row) {
  for (const protocol::CellRun& run : row.cells) {
    const bool one_byte = std::all_of(
        run.cells.begin(), run.cells.end(),
        [](const protocol::CellView cell) { return cell.text.size() == 1 && cell.width == 1; });
    if (run.cells.one_byte_cells() != one_byte) return false;
  }
  return true;
}

std::vector<TerminalRow> sent_scrollback(const FeedOutput& out) {
  std::vector<TerminalRow> rows;
  for (const protocol::TerminalPatchV2& patch : out.patches)
    for (const protocol::PatchOp& op : patch.ops)
      if (const auto* append = std::get_if<protocol::AppendScrollbackOp>(&op))
        rows.insert(rows.end(), append->rows.begin(), append->rows.end());
  return rows;
}

// `first` goes in before the random feeds; `table_size` receives the attribute table's size at
// the end.
void check_random_feeds(std::uint32_t seed, std::uint16_t cols, std::uint16_t rows, int feeds,
                        bool resets, const std::string& first = "",
                        std::size_t* table_size = nullptr) {
  std::mt19937 rng(seed);
  TerminalCore core = make_core(cols, rows);
  terminal_screen::Emulator captures({.cols = cols, .rows = rows}, history_limit(cols), true);
  std::uint64_t compared = 0;
  std::deque<TerminalRow> history;
  for (int feed = 0; feed < feeds; ++feed) {
    const std::string bytes = feed == 0 ? first + output(rng, resets) : output(rng, resets);
    auto out = feed_terminal_output(core, bytes);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    captures.feed(bytes);
    const std::vector<terminal_screen::CapturedRow> left = captures.screen.grid.take_captured();
    captures.screen.reset = false;
    const std::vector<TerminalRow> sent = sent_scrollback(*out);
    ASSERT_EQ(sent.size(), left.size()) << "seed " << seed << ", feed " << feed;
    // The history: the rows sent since the last reset, the newest history_limit of them.
    if (!out->messages.empty()) history.clear();
    history.insert(history.end(), sent.begin(), sent.end());
    while (history.size() > history_limit(cols)) history.pop_front();
    ASSERT_EQ(core.history, history) << "seed " << seed << ", feed " << feed;
    // A row sent and the same row in the history are one allocation, not two equal ones.
    for (std::size_t i = 0; i < std::min(sent.size(), core.history.size()); ++i) {
      const TerminalRow& kept = core.history[core.history.size() - 1 - i];
      const TerminalRow& sent_row = sent[sent.size() - 1 - i];
      ASSERT_TRUE(kept.cells.shares_with(sent_row.cells))
          << "seed " << seed << ", feed " << feed << ", row " << i << " from the end";
    }
    // The screen rows, built the other way, against the same reference.
    const terminal_screen::Grid& grid = captures.screen.active_grid();
    ASSERT_EQ(core.screen_rows.size(), grid.rows.size());
    for (std::size_t r = 0; r < grid.rows.size(); ++r) {
      ASSERT_TRUE(
          rows_equal_in_content(core.screen_rows[r], reference_row(core, kept_cells(grid.rows[r]))))
          << "seed " << seed << ", feed " << feed << ", screen row " << r;
      ASSERT_TRUE(forms_follow_the_cells(core.screen_rows[r]))
          << "seed " << seed << ", feed " << feed << ", screen row " << r;
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const TerminalRow expected = reference_row(core, left[i]);
      ASSERT_TRUE(rows_equal_in_content(sent[i], expected))
          << "seed " << seed << ", feed " << feed << ", row " << i;
      ASSERT_TRUE(forms_follow_the_cells(sent[i]))
          << "seed " << seed << ", feed " << feed << ", row " << i;
      if (i > 0) {
        EXPECT_EQ(sent[i].line_id, sent[i - 1].line_id + 1);
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 0u);
  if (table_size != nullptr) *table_size = core.attr_table.size();
}

TEST(ScrolledRowBuilding, RowsEqualThePlainBuilderOnRandomOutput) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) check_random_feeds(seed, 30, 6, 150, true);
  check_random_feeds(7, 120, 40, 150, true);
  check_random_feeds(8, 1, 1, 100, true);
  check_random_feeds(9, 7, 1, 100, false);
  check_random_feeds(11, 1, 7, 100, true);
}

TEST(ScrolledRowBuilding, RowsEqualThePlainBuilderAtTheWidestGrid) {
  // 4096 columns keep a history of 64 rows: the limit is reached within the feeds.
  std::string lines;
  for (int i = 0; i < 70; ++i)
    lines += "\x1b[3" + std::to_string(i % 8) + "m" + std::string(4096, 'w') + "\r\n";
  check_random_feeds(12, 4096, 3, 40, true, lines);
  check_random_feeds(13, 4096, 1, 30, false);
}

TEST(ScrolledRowBuilding, RowsEqualThePlainBuilderWithLongClusters) {
  // Cells of 1 to 19 bytes: those past what a cell holds keep their text in the row's table, on
  // the screen, in a row leaving it and in a captured row.
  std::string lines;
  for (int i = 0; i < 40; ++i) {
    lines += "\x1b[3" + std::to_string(i % 8) + "m";
    for (int k = 0; k < 12; ++k) {
      lines += "e";
      for (int m = 0; m < (i + k) % 10; ++m) lines += "\xcc\x81";
      lines += "x";
    }
    lines += "\r\n";
  }
  check_random_feeds(14, 30, 6, 60, true, lines);
}

TEST(ScrolledRowBuilding, RowsEqualThePlainBuilderAcrossBrokenStretches) {
  // One-byte text copied in bulk next to what breaks a stretch of it: cells skipped by tabs and
  // cursor moves, cells erased in a colour, a wide character, a combining mark, a continuation
  // half overwritten, trailing blanks in colour and without.
  std::string lines;
  for (int i = 0; i < 30; ++i) {
    lines += "\x1b[3" + std::to_string(i % 8) + "mabc\tdef\x1b[4Cghi\x1b[41m\x1b[3Xjk\x1b[3Clm";
    lines += "\x1b[mno\xe4\xb8\xadpq e\xcc\x81rs\xe4\xb8\xad\x1b[Dt\x1b[44m  \x1b[m   \r\n";
  }
  check_random_feeds(15, 40, 5, 60, true, lines);
  check_random_feeds(16, 1, 3, 40, false, lines);
}

TEST(ScrolledRowBuilding, RowsEqualThePlainBuilderWithTheAttributeTableFull) {
  // The table fills in the first feed, so the rows with new attributes take id 0 from there on.
  std::string colours;
  for (int i = 0; i < 4200; ++i)
    colours += "\x1b[38;2;" + std::to_string(i % 256) + ";" + std::to_string(i / 256) + ";7mx";
  std::size_t table_size = 0;
  check_random_feeds(10, 40, 8, 200, false, colours + "\x1b[m\r\n", &table_size);
  EXPECT_EQ(table_size, kAttrTableLimit);
}

}  // namespace
}  // namespace quillmox::terminal_mirror
