/*
 * Checks the clamp that brings a requested terminal grid within bounds: each side is held to 1
 * through 4096, then rows are cut until the grid has at most 262144 cells.
 */
#include "terminal_mirror/grid_clamp.hpp"

#include <gtest/gtest.h>

namespace quillmox::terminal_mirror {
namespace {

using base::TerminalGrid;

TEST(GridClamp, EachSideThenTheCellCountFromFiveColumns) {
  struct Case {
    TerminalGrid asked;
    // Columns are kept and rows give way: 1000x1000 becomes 1000 columns by 262144 / 1000 = 262
    // rows, rounded down.
    TerminalGrid clamped;
  } cases[] = {
      {{0, 0}, {1, 1}},           {{80, 24}, {80, 24}},        {{65535, 0}, {4096, 1}},
      {{5000, 5000}, {4096, 64}}, {{5000, 100}, {4096, 64}},   {{4096, 4096}, {4096, 64}},
      {{4, 4096}, {4, 4096}},     {{4, 5000}, {4, 4096}},      {{5, 4096}, {5, 4096}},
      {{5, 60000}, {5, 4096}},    {{5, 65535}, {5, 4096}},     {{100, 5000}, {100, 2621}},
      {{300, 4096}, {300, 873}},  {{1000, 1000}, {1000, 262}}, {{512, 512}, {512, 512}},
      {{513, 512}, {513, 511}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_terminal_grid(c.asked), c.clamped) << c.asked.cols << "x" << c.asked.rows;
  }
}

// Clamping twice must equal clamping once, also right at the cell limit, as with 4096x64.
TEST(GridClamp, AClampedGridStaysAsItIs) {
  for (const TerminalGrid grid : {TerminalGrid{1, 1}, TerminalGrid{4, 4096}, TerminalGrid{4096, 64},
                                  TerminalGrid{513, 511}, TerminalGrid{262144 / 300, 300}}) {
    EXPECT_EQ(clamp_terminal_grid(grid), grid) << grid.cols << "x" << grid.rows;
  }
}

}  // namespace
}  // namespace quillmox::terminal_mirror
