// RunCells against a plain list of cells: random appends (one by one and at once), reservations,
// resizes, text replacements, copies and moves leave the flat run holding exactly the cells of the
// list, with the texts back to back, and equality agrees with the list's. Runs carved from one
// shared chunk behave as runs of their own, whatever order they are changed and dropped in.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/run_cells.hpp"
#include "protocol/tests/random_cells.hpp"

namespace quillmox::protocol {
namespace {

std::string all_texts(const std::vector<TerminalCell>& cells) {
  std::string out;
  for (const TerminalCell& cell : cells) out += cell.text;
  return out;
}

void expect_holds(const RunCells& run, const std::vector<TerminalCell>& cells) {
  ASSERT_EQ(run.size(), cells.size());
  EXPECT_EQ(run.empty(), cells.empty());
  EXPECT_EQ(run.text(), all_texts(cells));
  std::size_t i = 0;
  for (const CellView cell : run) {
    ASSERT_LT(i, cells.size());
    EXPECT_EQ(cell, CellView(cells[i]));
    EXPECT_EQ(run[i], CellView(cells[i]));
    ++i;
  }
  EXPECT_EQ(i, cells.size());
}

using test::random_cell;

TEST(RunCells, RandomOperationsMatchAPlainCellList) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    RunCells run;
    std::vector<TerminalCell> cells;
    for (int step = 0; step < 60; ++step) {
      switch (rng() % 9) {
        case 0:
        case 1:
        case 2: {
          const TerminalCell cell = random_cell(rng);
          run.push_back(cell.text, cell.width);
          cells.push_back(cell);
          break;
        }
        case 3: run.reserve(rng() % 40, rng() % 200); break;
        case 7: {
          // Appended at once, with the text announced exactly, too short or not at all.
          std::vector<TerminalCell> more(rng() % 12);
          std::size_t text_bytes = 0;
          for (TerminalCell& cell : more) {
            cell = random_cell(rng);
            text_bytes += cell.text.size();
          }
          const std::size_t announced = rng() % 3 == 0 ? text_bytes : rng() % (text_bytes + 1);
          run.append(more.size(), announced, [&](std::size_t i) { return CellView(more[i]); });
          cells.insert(cells.end(), more.begin(), more.end());
          break;
        }
        case 4: {
          const std::size_t n = rng() % 50;
          const TerminalCell cell = random_cell(rng);
          run.resize(n, cell);
          cells.resize(n, cell);
          break;
        }
        case 5:
          if (!cells.empty()) {
            const std::size_t i = rng() % cells.size();
            const TerminalCell cell = random_cell(rng);
            run.set_text(i, cell.text);
            cells[i].text = cell.text;
          }
          break;
        case 6: {
          const RunCells copy = run;
          EXPECT_EQ(copy, run);
          RunCells assigned;
          assigned.push_back("q", 1);
          assigned = copy;
          EXPECT_EQ(assigned, run);
          expect_holds(assigned, cells);
          break;
        }
        default: {
          RunCells moved = std::move(run);
          expect_holds(run, {});  // NOLINT(bugprone-use-after-move): moved-from runs are empty
          run = std::move(moved);
          break;
        }
      }
      expect_holds(run, cells);
    }
  }
}

// The flat form of `cells`, as RunCells::from_flat and RunCellsChunk::take read it.
struct Flat {
  std::vector<std::uint32_t> ends;
  std::vector<std::uint8_t> widths;
  std::string texts;
  explicit Flat(const std::vector<TerminalCell>& cells) {
    for (const TerminalCell& cell : cells) {
      texts += cell.text;
      ends.push_back(static_cast<std::uint32_t>(texts.size()));
      widths.push_back(cell.width);
    }
  }
};

std::vector<TerminalCell> random_cells(std::mt19937& rng) {
  std::vector<TerminalCell> cells(rng() % 9);
  for (TerminalCell& cell : cells) cell = random_cell(rng);
  return cells;
}

// Runs taken from one chunk (its room announced exactly or short), then changed, copied, moved
// and dropped in a random order, the chunk going first or last: each holds its own cells.
TEST(RunCells, RunsOfOneChunkStayApart) {
  std::mt19937 rng(58);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::vector<TerminalCell>> lists(1 + rng() % 6);
    std::size_t words = 0;
    for (auto& list : lists) {
      list = random_cells(rng);
      words += RunCellsChunk::words_for(list.size(), all_texts(list).size());
    }
    std::vector<RunCells> runs;
    {
      RunCellsChunk chunk(rng() % 4 == 0 ? words / 2 : words);
      for (const auto& list : lists) {
        const Flat flat(list);
        runs.push_back(chunk.take(list.size(), flat.ends.data(), flat.widths.data(),
                                  flat.texts.data(), flat.texts.size()));
        expect_holds(runs.back(), list);
      }
      if (rng() % 2 == 0) runs.clear();  // the runs go before the chunk
    }
    for (int step = 0; step < 12 && !runs.empty(); ++step) {
      const std::size_t i = rng() % runs.size();
      switch (rng() % 5) {
        case 0: {
          const TerminalCell cell = random_cell(rng);
          runs[i].push_back(cell);
          lists[i].push_back(cell);
          break;
        }
        case 1:
          if (!lists[i].empty()) {
            const TerminalCell cell = random_cell(rng);
            runs[i].set_text(0, cell.text);
            lists[i][0].text = cell.text;
          }
          break;
        case 2: {
          const RunCells copy = runs[i];
          expect_holds(copy, lists[i]);
          break;
        }
        case 3: {
          RunCells moved = std::move(runs[i]);
          runs[i] = std::move(moved);
          break;
        }
        default:
          runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
          lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(i));
          break;
      }
      for (std::size_t k = 0; k < runs.size(); ++k) expect_holds(runs[k], lists[k]);
    }
  }
}

// The chunk's count reaches zero in whichever thread drops its last run.
TEST(RunCells, RunsOfOneChunkDroppedInTwoThreads) {
  for (int round = 0; round < 200; ++round) {
    const std::vector<TerminalCell> cells{{"a", 1}, {"\xe4\xb8\xad", 2}};
    const Flat flat(cells);
    std::vector<RunCells> first, second;
    {
      RunCellsChunk chunk(16 * RunCellsChunk::words_for(cells.size(), flat.texts.size()));
      for (int i = 0; i < 16; ++i)
        (i % 2 == 0 ? first : second)
            .push_back(chunk.take(cells.size(), flat.ends.data(), flat.widths.data(),
                                  flat.texts.data(), flat.texts.size()));
    }
    std::thread other([runs = std::move(second)]() mutable { runs.clear(); });
    first.clear();
    other.join();
  }
}

TEST(RunCells, EqualityFollowsTheCells) {
  std::mt19937 rng(48);
  for (int round = 0; round < 2000; ++round) {
    std::vector<TerminalCell> a, b;
    const std::size_t n = rng() % 4;
    for (std::size_t i = 0; i < n; ++i) a.push_back(random_cell(rng));
    b = a;
    if (rng() % 2 == 0 && !b.empty()) b[rng() % b.size()] = random_cell(rng);
    if (rng() % 5 == 0) b.push_back(random_cell(rng));
    RunCells ra, rb;
    // Different capacities must not matter.
    rb.reserve(rng() % 10, rng() % 30);
    for (const TerminalCell& cell : a) ra.push_back(cell);
    for (const TerminalCell& cell : b) rb.push_back(cell);
    EXPECT_EQ(ra == rb, a == b);
  }
  RunCells emptied{{"a", 1}};
  emptied.resize(0);
  EXPECT_EQ(emptied, RunCells{});
}

}  // namespace
}  // namespace quillmox::protocol
