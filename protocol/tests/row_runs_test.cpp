// A row's runs in one allocation against a plain list of runs: packing, the builder (its room
// announced exactly, short, or left unfinished), copies that share, edits that unshare and leave
// every other copy as it was, and copies dropped in several threads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/row_runs.hpp"
#include "protocol/tests/random_cells.hpp"

namespace quillmox::protocol {
namespace {

std::vector<CellRun> random_runs(std::mt19937& rng) {
  std::vector<CellRun> runs(rng() % 6);
  for (CellRun& run : runs) {
    run.attr_id = static_cast<std::uint32_t>(rng() % 5);
    const std::size_t cells = rng() % 4 == 0 ? 0 : rng() % 300;
    for (std::size_t i = 0; i < cells; ++i) run.cells.push_back(test::random_cell(rng));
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
    ++i;
  }
  if (!runs.empty()) {
    EXPECT_EQ(row.front(), runs.front());
    EXPECT_EQ(row.back(), runs.back());
  }
}

// The runs through the builder, `room` words announced for their cells.
RowRuns built(const std::vector<CellRun>& runs, std::size_t room) {
  RowRuns::Builder builder(runs.size(), room);
  for (const CellRun& run : runs) {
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
  for (const CellRun& run : runs)
    if (!run.cells.empty()) words += RowRuns::words_for(run.cells.size(), run.cells.text().size());
  return words;
}

TEST(RowRuns, PackedAndBuiltRowsHoldTheirRuns) {
  std::mt19937 rng(61);
  for (int round = 0; round < 300; ++round) {
    const std::vector<CellRun> runs = random_runs(rng);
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
  for (int round = 0; round < 300; ++round) {
    std::vector<CellRun> runs = random_runs(rng);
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
  for (int round = 0; round < 100; ++round) {
    std::vector<CellRun> runs = random_runs(rng);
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

}  // namespace
}  // namespace quillmox::protocol
