// A row's runs in one allocation against a plain list of runs, in both forms of cells: packing,
// the builder (its room announced exactly, short, or left unfinished), copies that share, edits
// that unshare and leave every other copy as it was, copies dropped in several threads, and cells
// moved out of a row that outlive it.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/row_runs.hpp"
#include "protocol/tests/random_cells.hpp"

namespace quillmox::protocol {
namespace {

using test::CellMaker;
using test::kCellMakers;

std::vector<CellRun> random_runs(std::mt19937& rng, CellMaker make = &test::random_cell,
                                 std::size_t cell_limit = 300) {
  std::vector<CellRun> runs(rng() % 6);
  for (CellRun& run : runs) {
    run.attr_id = static_cast<std::uint32_t>(rng() % 5);
    const std::size_t cells = rng() % 4 == 0 ? 0 : rng() % cell_limit;
    for (std::size_t i = 0; i < cells; ++i) run.cells.push_back(make(rng));
  }
  return runs;
}

void expect_holds(const RowRuns& row, const std::vector<CellRun>& runs) {
  ASSERT_EQ(row.size(), runs.size());
  EXPECT_EQ(row.empty(), runs.empty());
  EXPECT_EQ(row, runs);
  EXPECT_EQ(row.to_vector(), runs);
  std::size_t i = 0;
  for (const CellRun& run : row) {
    ASSERT_LT(i, runs.size());
    EXPECT_EQ(run.attr_id, runs[i].attr_id);
    EXPECT_EQ(run.cells, runs[i].cells);
    EXPECT_EQ(run.cells.one_byte_cells(), runs[i].cells.one_byte_cells());
    ++i;
  }
  if (!runs.empty()) {
    EXPECT_EQ(row.front(), runs.front());
    EXPECT_EQ(row.back(), runs.back());
  }
}

// The runs through the builder, each in its form, `room` words announced for their cells.
RowRuns built(const std::vector<CellRun>& runs, std::size_t room) {
  RowRuns::Builder builder(runs.size(), room);
  for (const CellRun& run : runs) {
    if (run.cells.one_byte_cells()) {
      builder.add_one_byte(run.attr_id, run.cells.size(), run.cells.text().data());
      continue;
    }
    std::vector<std::uint32_t> ends;
    std::vector<std::uint8_t> widths;
    std::string texts;
    for (const CellView cell : run.cells) {
      texts += cell.text;
      ends.push_back(static_cast<std::uint32_t>(texts.size()));
      widths.push_back(cell.width);
    }
    builder.add(run.attr_id, ends.size(), ends.data(), widths.data(), texts.data(), texts.size());
  }
  return builder.finish();
}

std::size_t words_of(const std::vector<CellRun>& runs) {
  std::size_t words = 0;
  for (const CellRun& run : runs) {
    if (run.cells.empty()) continue;
    words += run.cells.one_byte_cells()
                 ? RowRuns::words_for_one_byte(run.cells.size())
                 : RowRuns::words_for(run.cells.size(), run.cells.text().size());
  }
  return words;
}

TEST(RowRuns, PackedAndBuiltRowsHoldTheirRuns) {
  std::mt19937 rng(61);
  for (int round = 0; round < 600; ++round) {
    const std::vector<CellRun> runs = random_runs(rng, kCellMakers[round % std::size(kCellMakers)]);
    const std::size_t words = words_of(runs);
    expect_holds(RowRuns(runs), runs);
    for (const std::size_t room : {words, words / 2, std::size_t{0}})
      expect_holds(built(runs, room), runs);
  }
}

TEST(RowRuns, AnUnfinishedBuilderFreesWhatItTook) {
  const std::vector<CellRun> runs{{1, {{"a", 1}, {"b", 1}}}, {2, {{"\xe4\xb8\xad", 2}}}};
  RowRuns::Builder builder(3, words_of(runs));
  builder.add(1, 1, std::vector<std::uint32_t>{1}.data(), std::vector<std::uint8_t>{1}.data(), "a",
              1);
  // Goes out of scope without finish: the sanitizers see the allocation and the block freed.
}

// Copies share one allocation; an edit unshares first, so every other copy keeps its runs, and a
// copy whose allocation is its own is changed in place.
TEST(RowRuns, EditsLeaveTheOtherCopies) {
  std::mt19937 rng(62);
  for (int round = 0; round < 600; ++round) {
    std::vector<CellRun> runs = random_runs(rng, kCellMakers[round % std::size(kCellMakers)]);
    if (runs.empty()) runs.push_back({1, {{"a", 1}}});
    const RowRuns kept(runs);
    RowRuns copy = kept;
    EXPECT_TRUE(copy.shares_with(kept));
    std::vector<CellRun> changed = runs;
    const std::size_t i = rng() % runs.size();
    const std::span<CellRun> edited = copy.edit();
    EXPECT_FALSE(copy.shares_with(kept));
    if (rng() % 2 == 0) {
      edited[i].attr_id += 7;
      changed[i].attr_id += 7;
    } else {
      // A one-byte run spreads in the row's allocation.
      edited[i].cells.push_back("zz", 2);
      changed[i].cells.push_back("zz", 2);
    }
    expect_holds(kept, runs);
    expect_holds(copy, changed);
    const CellRun* const before = copy.data();
    copy.edit()[0].attr_id = 40;
    EXPECT_EQ(copy.data(), before);  // no other holder: changed where it lies
    RowRuns moved = std::move(copy);
    EXPECT_EQ(moved[0].attr_id, 40u);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from row is empty
  }
}

// The last copy, in whichever thread it goes, frees the runs and the allocation once.
TEST(RowRuns, CopiesDroppedInOtherThreads) {
  std::mt19937 rng(63);
  for (int round = 0; round < 200; ++round) {
    std::vector<CellRun> runs = random_runs(rng, kCellMakers[round % std::size(kCellMakers)]);
    runs.push_back({3, {{"q", 1}}});
    std::vector<std::thread> threads;
    {
      const RowRuns row = built(runs, words_of(runs));
      for (int t = 0; t < 3; ++t) {
        threads.emplace_back([copy = row, &runs]() mutable {
          EXPECT_EQ(copy, runs);
          if (copy.size() > 1) copy.edit()[0].attr_id += 1;  // unshares: the others keep theirs
        });
      }
    }
    for (std::thread& t : threads) t.join();
  }
}

std::vector<TerminalCell> cells_of(const RunCells& run) {
  std::vector<TerminalCell> cells;
  for (const CellView cell : run) cells.push_back({std::string(cell.text), cell.width});
  return cells;
}

// The cells of a row's runs moved out of it (its room announced exactly or short), then
// changed, copied, moved and dropped in a random order, the row going first or last: each holds
// its own cells.
TEST(RowRuns, CellsMovedOutOfARowStayApart) {
  std::mt19937 rng(58);
  for (int round = 0; round < 800; ++round) {
    const CellMaker make = kCellMakers[round % std::size(kCellMakers)];
    const std::vector<CellRun> runs = random_runs(rng, make, 9);
    std::vector<std::vector<TerminalCell>> lists;
    for (const CellRun& run : runs) lists.push_back(cells_of(run.cells));
    std::vector<RunCells> taken;
    {
      const std::size_t words = words_of(runs);
      RowRuns row = built(runs, rng() % 4 == 0 ? words / 2 : words);
      for (CellRun& run : row.edit()) taken.push_back(std::move(run.cells));
      if (rng() % 2 == 0) {  // the cells go before the row
        taken.clear();
        lists.clear();
      }
    }
    for (int step = 0; step < 12 && !taken.empty(); ++step) {
      const std::size_t i = rng() % taken.size();
      switch (rng() % 5) {
        case 0: {
          const TerminalCell cell = make(rng);
          taken[i].push_back(cell);
          lists[i].push_back(cell);
          break;
        }
        case 1:
          if (!lists[i].empty()) {
            const TerminalCell cell = make(rng);
            taken[i].set_text(0, cell.text);
            lists[i][0].text = cell.text;
          }
          break;
        case 2: EXPECT_EQ(cells_of(RunCells(taken[i])), lists[i]); break;
        case 3: {
          RunCells moved = std::move(taken[i]);
          taken[i] = std::move(moved);
          break;
        }
        default:
          taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(i));
          lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(i));
          break;
      }
      for (std::size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(cells_of(taken[k]), lists[k]);
    }
  }
}

// The allocation's count of blocks reaches zero in whichever thread drops the last cells moved
// out of the row.
TEST(RowRuns, CellsMovedOutOfARowDroppedInTwoThreads) {
  for (int round = 0; round < 200; ++round) {
    std::vector<CellRun> runs;
    for (int i = 0; i < 16; ++i)
      runs.push_back(
          {0, i % 4 == 0 ? RunCells{{"a", 1}, {"b", 1}} : RunCells{{"a", 1}, {"\xe4\xb8\xad", 2}}});
    std::vector<RunCells> first, second;
    {
      RowRuns row = built(runs, words_of(runs));
      int i = 0;
      for (CellRun& run : row.edit())
        (i++ % 2 == 0 ? first : second).push_back(std::move(run.cells));
    }
    std::thread other([cells = std::move(second)]() mutable { cells.clear(); });
    first.clear();
    other.join();
  }
}

}  // namespace
}  // namespace quillmox::protocol
