// RunCells against a plain list of cells: random appends (one by one and at once), reservations,
// resizes, text replacements, copies and moves leave the flat run holding exactly the cells of the
// list, with the texts back to back, and equality agrees with the list's, over cells of every kind
// and over mostly one-byte cells, whose runs change form on the way. The form follows the edits,
// and a one-byte run and a general one of the same cells are alike in every way but their size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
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

using test::CellMaker;
using test::kCellMakers;

TEST(RunCells, RandomOperationsMatchAPlainCellList) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 600; ++round) {
    const CellMaker random_cell = kCellMakers[round % std::size(kCellMakers)];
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

// The flat form of `cells`, as RunCells::from_flat reads it.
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

// A run takes the one-byte form from one-byte cells and keeps it through the edits it can hold;
// any other spreads it into the general form, which it keeps.
TEST(RunCells, TheFormFollowsTheEdits) {
  using Edit = void (*)(RunCells&);
  struct Case {
    const char* name;
    Edit edit;
    bool one_byte;
    std::vector<TerminalCell> cells;
  };
  const RunCells ab{{"a", 1}, {"b", 1}};
  const std::vector<TerminalCell> ab_cells{{"a", 1}, {"b", 1}};
  const Case cases[] = {
      {"as built", [](RunCells&) {}, true, ab_cells},
      {"one-byte push",
       [](RunCells& r) { r.push_back("c", 1); },
       true,
       {{"a", 1}, {"b", 1}, {"c", 1}}},
      {"wide push",
       [](RunCells& r) { r.push_back("\xe4\xb8\xad", 2); },
       false,
       {{"a", 1}, {"b", 1}, {"\xe4\xb8\xad", 2}}},
      {"one byte, width 0",
       [](RunCells& r) { r.push_back("c", 0); },
       false,
       {{"a", 1}, {"b", 1}, {"c", 0}}},
      {"empty text", [](RunCells& r) { r.push_back("", 1); }, false, {{"a", 1}, {"b", 1}, {"", 1}}},
      {"byte replaced", [](RunCells& r) { r.set_text(1, "z"); }, true, {{"a", 1}, {"z", 1}}},
      {"longer text", [](RunCells& r) { r.set_text(0, "xy"); }, false, {{"xy", 1}, {"b", 1}}},
      {"text emptied", [](RunCells& r) { r.set_text(1, ""); }, false, {{"a", 1}, {"", 1}}},
      {"grown by blanks",
       [](RunCells& r) {
         r.resize(4, {" ", 1});
       },
       true,
       {{"a", 1}, {"b", 1}, {" ", 1}, {" ", 1}}},
      {"grown by defaults", [](RunCells& r) { r.resize(3); }, false, {{"a", 1}, {"b", 1}, {"", 0}}},
      {"cut", [](RunCells& r) { r.resize(1); }, true, {{"a", 1}}},
      {"room for bytes", [](RunCells& r) { r.reserve(100, 90); }, true, ab_cells},
      {"room for longer texts", [](RunCells& r) { r.reserve(3, 9); }, false, ab_cells},
      {"appended bytes",
       [](RunCells& r) {
         r.append(2, 2, [](std::size_t i) { return CellView{i == 0 ? "c" : "d", 1}; });
       },
       true,
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}},
      {"appended wide",
       [](RunCells& r) {
         r.append(2, 4, [](std::size_t i) {
           return i == 0 ? CellView{"c", 1} : CellView{"\xe4\xb8\xad", 2};
         });
       },
       false,
       {{"a", 1}, {"b", 1}, {"c", 1}, {"\xe4\xb8\xad", 2}}},
      {"copied", [](RunCells& r) { r = RunCells(r); }, true, ab_cells},
      {"spread, then copied",
       [](RunCells& r) {
         r.set_text(0, "xy");
         r.set_text(0, "a");
         r = RunCells(r);
       },
       false, ab_cells},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCells run = ab;
    c.edit(run);
    EXPECT_EQ(run.one_byte_cells(), c.one_byte);
    expect_holds(run, c.cells);
    const Flat flat(c.cells);
    const RunCells general = RunCells::from_flat(
        c.cells.size(), flat.ends.data(), flat.widths.data(), flat.texts.data(), flat.texts.size());
    EXPECT_FALSE(general.one_byte_cells());
    EXPECT_EQ(run, general);
    EXPECT_EQ(general, run);
  }
  EXPECT_TRUE(RunCells().one_byte_cells());
  EXPECT_TRUE(RunCells::from_one_byte(3, "abc").one_byte_cells());
  EXPECT_EQ(RunCells::from_one_byte(3, "abc"), (RunCells{{"a", 1}, {"b", 1}, {"c", 1}}));
}

// The same one-byte cells in both forms, of every length up to past a few batches of frames:
// equal either way round, and read alike by index, by iteration and as texts.
TEST(RunCells, BothFormsOfOneByteCellsReadAlike) {
  std::mt19937 rng(49);
  for (std::size_t n = 0; n < 300; n += 1 + n / 8) {
    std::vector<TerminalCell> cells(n);
    for (TerminalCell& cell : cells) cell = test::one_byte_cell(rng);
    const Flat flat(cells);
    const RunCells one_byte = RunCells::from_one_byte(n, flat.texts.data());
    const RunCells general = RunCells::from_flat(n, flat.ends.data(), flat.widths.data(),
                                                 flat.texts.data(), flat.texts.size());
    EXPECT_TRUE(one_byte.one_byte_cells());
    EXPECT_EQ(general.one_byte_cells(), n == 0);
    expect_holds(one_byte, cells);
    expect_holds(general, cells);
    EXPECT_EQ(one_byte, general);
    EXPECT_EQ(general, one_byte);
    EXPECT_TRUE(std::equal(one_byte.begin(), one_byte.end(), general.begin(), general.end()));
    if (n == 0) continue;
    // One cell different, in either form, and the runs differ.
    std::vector<TerminalCell> other = cells;
    other[rng() % n] = {"\xe4\xb8\xad", 2};
    const Flat other_flat(other);
    const RunCells spread = RunCells::from_flat(n, other_flat.ends.data(), other_flat.widths.data(),
                                                other_flat.texts.data(), other_flat.texts.size());
    EXPECT_NE(one_byte, spread);
    EXPECT_NE(spread, one_byte);
    std::string changed = flat.texts;
    changed[rng() % n] ^= 1;
    EXPECT_NE(one_byte, RunCells::from_one_byte(n, changed.data()));
    EXPECT_NE(general, RunCells::from_one_byte(n, changed.data()));
  }
}

TEST(RunCells, EqualityFollowsTheCells) {
  std::mt19937 rng(48);
  for (int round = 0; round < 4000; ++round) {
    const CellMaker random_cell = kCellMakers[round % std::size(kCellMakers)];
    std::vector<TerminalCell> a, b;
    const std::size_t n = rng() % 4;
    for (std::size_t i = 0; i < n; ++i) a.push_back(random_cell(rng));
    b = a;
    if (rng() % 2 == 0 && !b.empty()) b[rng() % b.size()] = random_cell(rng);
    if (rng() % 5 == 0) b.push_back(random_cell(rng));
    RunCells ra, rb;
    // Different capacities and forms must not matter.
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
