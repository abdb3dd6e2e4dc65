// Grid, row and cell operations that no byte stream reaches directly, and exact captured contents.
#include <gtest/gtest.h>

#include "screen_dump.hpp"

namespace quillmox::terminal_screen {
namespace {

using screen_testing::dump_captured;
using screen_testing::dump_grid;
using screen_testing::screen_text;

TEST(CellTest, EqualityComparesUsedBytesFlagsAndAttributes) {
  Cell a, b;
  a.set(U'x', false, {});
  b.set(U'x', false, {});
  b.contents[5] = 'z';  // beyond the length: not compared
  EXPECT_EQ(a, b);
  b.set_wide(true);
  EXPECT_NE(a, b);
  // Copying a takes back the wide flag, so the next difference comes from the colour alone.
  b = a;
  b.attrs.fgcolor = CellColor::make_indexed(1);
  EXPECT_NE(a, b);
  a.attrs.fgcolor = CellColor::make_rgb(1, 2, 3);
  b.attrs.fgcolor = CellColor::make_rgb(1, 2, 4);
  EXPECT_NE(a, b);
  Cell cont;
  cont.set_continuation(true);
  EXPECT_NE(cont, Cell{});
}

TEST(CellTest, AppendStopsFromEighteenBytesAndStartsEmptyCellsWithASpace) {
  Row row(3);
  row.append_combining(0, U'\u0301');
  EXPECT_EQ(row.text(0), " \u0301");
  row.cells[1].set(U'e', false, {});
  // U+0301 takes two bytes in UTF-8: 'e' with eight marks is 17 bytes, the ninth makes 19, and the
  // last three are refused.
  for (int i = 0; i < 12; ++i) row.append_combining(1, U'\u0301');
  EXPECT_EQ(row.text(1).size(), 19u);  // 17 bytes still took one more mark; 19 takes none
  row.cells[2].set(U'a', false, {});
  // Four bytes at a time: 1 + 4 * 4 = 17 is still below 18, so a fifth is taken and makes 21. The
  // limit is tested before the append, so a cell can end up past it.
  for (int i = 0; i < 8; ++i) row.append_combining(2, U'\U0001F3FB');
  EXPECT_EQ(row.text(2).size(), 21u);
}

// Rows exist once allocate_rows has run; a grid that was merely constructed shows none. Capture is
// switched on so that scroll_up records the rows leaving the top.
Grid filled_grid(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback) {
  Grid g({.cols = cols, .rows = rows}, scrollback);
  g.allocate_rows();
  g.capture = true;
  return g;
}

// Fills cells directly, so the row must first be told how many columns are in use. Text past the
// width is cut, and cells after the text keep what they had. One byte goes to one cell, so the
// text must be ASCII.
void write(Grid& g, std::size_t row, std::string_view text) {
  g.rows[row].note_written(std::min<std::size_t>(text.size(), g.size.cols));
  for (std::size_t c = 0; c < text.size() && c < g.size.cols; ++c)
    g.rows[row].cells[c].set_ascii(text[c], {});
}

TEST(GridTest, CapturedRowKeepsExactlyTheNonDefaultCellsInOrder) {
  Grid g = filled_grid(3, 12, 0);
  // The argument is a count, not an index: 6 covers column 5.
  g.rows[0].note_written(6);
  g.rows[0].cells[5].set(U'x', false, {});
  TextAttrs red;
  red.bgcolor = CellColor::make_indexed(1);
  // An erased cell that keeps a background colour differs from a default one, so column 9 has to
  // be captured although it has no text.
  g.rows[0].erase(9, red);
  g.rows[0].wrapped = true;
  g.scroll_up(1);
  ASSERT_EQ(g.captured.size(), 1u);
  const CapturedRow& row = g.captured[0];
  EXPECT_EQ(row.cols, 12);
  EXPECT_TRUE(row.wrapped);
  ASSERT_EQ(row.cells.size(), 2u);
  EXPECT_EQ(row.cells[0].first, 5);
  EXPECT_EQ(row.text(row.cells[0].second), "x");
  EXPECT_EQ(row.cells[1].first, 9);
  EXPECT_EQ(row.cells[1].second.attrs, red);
}

TEST(GridTest, CloneCarriesNoCapturedRows) {
  Grid g = filled_grid(2, 4, 10);
  for (int i = 0; i < 3; ++i) g.scroll_up(1);
  ASSERT_EQ(g.captured.size(), 3u);
  Grid copy = g.clone_grid();
  EXPECT_TRUE(copy.captured.empty());
  EXPECT_EQ(g.captured.size(), 3u);
  EXPECT_EQ(dump_grid(copy), dump_grid(Grid(g.clone_grid())));
  g.captured.clear();
  EXPECT_EQ(dump_grid(copy), dump_grid(g));
}

TEST(GridTest, ReleasingSpareRowsGivesBackTheirStorageAndCapturesAlike) {
  // Rows captured in the burst, and whether the captured list is read and recycled before the
  // release (a list still holding rows keeps them, and the room they need).
  struct Case {
    int burst;
    bool recycled;
  };
  for (const Case c : {Case{1, true}, Case{40, true}, Case{3000, true}, Case{40, false}}) {
    Grid released = filled_grid(3, 8, 0);
    Grid kept = filled_grid(3, 8, 0);
    // Both grids go through the same burst, but release_spare is called on one; the other is the
    // control for the rows captured later.
    for (Grid* g : {&released, &kept}) {
      for (int i = 0; i < c.burst; ++i) {
        write(*g, 0, "row " + std::to_string(i));
        g->scroll_up(1);
      }
      if (c.recycled) g->recycle_captured();
    }
    ASSERT_GT(released.spare_captured_room() + released.captured.size(), 0u) << c.burst;
    released.release_spare();
    if (c.recycled) {
      EXPECT_EQ(released.spare_captured_room(), 0u) << c.burst;
      EXPECT_EQ(released.captured.capacity(), 0u) << c.burst;
    } else {  // only the list's own slack stays, beside its rows
      EXPECT_EQ(released.captured.size(), static_cast<std::size_t>(c.burst));
      EXPECT_EQ(released.spare_captured_room(),
                released.captured.capacity() - released.captured.size());
    }
    for (Grid* g : {&released, &kept}) {
      write(*g, 0, "after");
      // Scrolling by 2 captures the written row and the blank one under it, so the lists end with
      // 2 rows after recycling, or 42 for the unrecycled burst of 40.
      g->scroll_up(2);
    }
    ASSERT_EQ(released.captured.size(), kept.captured.size()) << c.burst;
    for (std::size_t i = 0; i < kept.captured.size(); ++i)
      EXPECT_EQ(dump_captured(released.captured[i]), dump_captured(kept.captured[i])) << c.burst;
  }
}

TEST(GridTest, ScrollbackIsBoundedAndTrimmedAtOnce) {
  Grid g = filled_grid(2, 3, 3);
  for (char c = 'a'; c <= 'f'; ++c) {
    write(g, 0, std::string(1, c));
    g.scroll_up(1);
  }
  // Six rows went in with room for three, so a, b and c are gone and d is the oldest, at the
  // front.
  ASSERT_EQ(g.scrollback.size(), 3u);
  EXPECT_EQ(g.scrollback.front().text(0), "d");
  // The offset may not exceed the rows held: cutting the limit to 1 must pull it from 3 down to 1.
  g.scrollback_offset = 3;
  g.set_scrollback_len(1);
  ASSERT_EQ(g.scrollback.size(), 1u);
  EXPECT_EQ(g.scrollback.front().text(0), "f");
  EXPECT_EQ(g.scrollback_offset, 1u);
}

TEST(GridTest, VisibleRowsFollowTheScrollbackOffset) {
  Grid g = filled_grid(3, 2, 10);
  // A std::string is walked because a loop over the bare literal would include its closing NUL.
  for (char c : std::string("abcd")) {
    write(g, 0, std::string(1, c));
    g.scroll_up(1);
  }
  write(g, 0, "x");
  EXPECT_EQ(g.visible_rows().size(), 3u);
  EXPECT_EQ(g.visible_rows().at(0), &g.rows[0]);
  // Two rows back, the three-row view is the newest two of a, b, c, d followed by the first live
  // row; index 3 lies past its end.
  g.scrollback_offset = 2;
  const VisibleRows view = g.visible_rows();
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view.at(0)->text(0), "c");
  EXPECT_EQ(view.at(1)->text(0), "d");
  EXPECT_EQ(view.at(2), &g.rows[0]);
  EXPECT_EQ(view.at(3), nullptr);
  Grid never_shown({.cols = 2, .rows = 3}, 0);
  EXPECT_EQ(never_shown.visible_rows().size(), 0u);
}

TEST(GridTest, OffsetGrowsWithEachRowEnteringScrollback) {
  Grid g = filled_grid(2, 2, 5);
  g.scroll_up(1);
  g.scrollback_offset = 1;
  // The offset counts back from the newest row, so it must go from 1 to 2 for the view to stay on
  // the same content.
  g.scroll_up(1);
  EXPECT_EQ(g.scrollback_offset, 2u);
}

TEST(GridTest, NarrowingTruncatesRowsClearsWrapsAndClampsCursor) {
  Grid g = filled_grid(30, 80, 10);
  write(g, 0, std::string(80, 'x'));
  g.rows[0].wrapped = true;
  g.scroll_up(1);
  // A wide character across columns 39 and 40 straddles the new width of 40.
  g.rows[3].note_written(41);
  g.rows[3].cells[39].set(U'中', true, {});
  g.rows[3].cells[40].set_continuation(true);
  g.rows[5].wrapped = true;
  g.pos = {25, 70};
  g.saved_pos = {29, 79};
  // Takes rows before columns, the reverse of the size initializer in filled_grid.
  g.resize_grid(20, 40);
  EXPECT_EQ(g.rows.size(), 20u);
  EXPECT_EQ(g.scrollback.front().cells.size(), 40u);
  EXPECT_FALSE(g.scrollback.front().wrapped);
  EXPECT_FALSE(g.rows[5].wrapped);
  EXPECT_FALSE(g.rows[3].cells[39].is_wide());  // its right half was cut off
  EXPECT_FALSE(g.rows[3].cells[39].has_contents());
  EXPECT_EQ(g.pos, (GridPos{19, 39}));
  EXPECT_EQ(g.saved_pos, (GridPos{19, 39}));
  EXPECT_EQ(g.scroll_bottom, 19);
  for (const Row& row : g.rows) EXPECT_EQ(row.cells.size(), 40u);
}

TEST(GridTest, ShrinkingRowsDropsTheBottomWithoutCapture) {
  Grid g = filled_grid(30, 4, 10);
  for (std::size_t r = 0; r < 30; ++r) write(g, r, std::to_string(r));
  // Given counted from 1 and stored counted from 0: rows 3 to 10 become 2 to 9, which 20 rows
  // still contain.
  g.set_scroll_region(3, 10);
  g.resize_grid(20, 4);
  EXPECT_TRUE(g.captured.empty());
  EXPECT_TRUE(g.scrollback.empty());
  EXPECT_EQ(g.rows.back().text(0), "1");  // row 19
  EXPECT_EQ(g.scroll_top, 2);
  EXPECT_EQ(g.scroll_bottom, 9);
  g.resize_grid(5, 4);
  EXPECT_EQ(g.scroll_top, 2);
  EXPECT_EQ(g.scroll_bottom, 4);
  g.resize_grid(2, 4);  // the bottom now above the top: the region starts at 0
  EXPECT_EQ(g.scroll_top, 0);
  EXPECT_EQ(g.scroll_bottom, 1);
  g.resize_grid(8, 4);  // a whole-screen region follows the new bottom
  EXPECT_EQ(g.scroll_bottom, 7);
  EXPECT_EQ(g.rows.size(), 8u);
}

TEST(GridTest, SameWidthResizeStillClearsWrappedFlags) {
  Grid g = filled_grid(2, 4, 0);
  g.rows[0].wrapped = true;
  g.resize_grid(3, 4);
  EXPECT_FALSE(g.rows[0].wrapped);
}

TEST(ScreenTest, HardResetWithCaptureOffLeavesResetLowered) {
  Emulator e({.cols = 4, .rows = 3}, 10, /*capture=*/false);
  // The literal is split before c because c is a hex digit and would become part of the \x1b
  // escape.
  e.feed(
      "a\r\nb\r\nc\r\nd\x1b]2;keep\x07\x1b"
      "c");
  EXPECT_FALSE(e.screen.reset);
  EXPECT_FALSE(e.screen.grid.capture);
  EXPECT_EQ(e.events.title, "keep");
  EXPECT_EQ(e.screen.grid.scrollback_len, 10u);
  EXPECT_EQ(screen_text(e.screen.grid), "    \n    \n    \n");
}

TEST(ScreenTest, HardResetWithCaptureDropsUntakenRowsAndKeepsCapture) {
  Emulator e({.cols = 4, .rows = 2}, 10);
  e.feed("a\r\nb\r\nc\x1b[?1049h");
  ASSERT_EQ(e.screen.grid.captured.size(), 1u);
  e.feed(
      "\x1b"
      "c");
  EXPECT_TRUE(e.screen.reset);
  EXPECT_TRUE(e.screen.grid.capture);
  EXPECT_TRUE(e.screen.grid.captured.empty());
  EXPECT_TRUE(e.screen.grid.scrollback.empty());
  EXPECT_FALSE(e.screen.alternate_active());
  EXPECT_TRUE(e.screen.alternate_grid.rows.empty());
  // The second line feed comes on the bottom row, so one row scrolls off: capture still works
  // after the reset.
  e.feed("x\r\ny\r\n");
  EXPECT_EQ(e.screen.grid.captured.size(), 1u);
}

TEST(ScreenTest, AlternateScreenNeverCapturesOrKeepsScrollback) {
  Emulator e({.cols = 4, .rows = 2}, 10);
  e.feed("\x1b[?1049h");
  for (int i = 0; i < 10; ++i) e.feed("line\r\n");
  e.feed("\x1b[5S\x1b[?1049l");
  EXPECT_TRUE(e.screen.grid.captured.empty());
  EXPECT_TRUE(e.screen.grid.scrollback.empty());
  EXPECT_TRUE(e.screen.alternate_grid.scrollback.empty());
}

TEST(ScreenTest, TitlesAreCutAtACharacterBoundary) {
  Emulator e({.cols = 1, .rows = 1}, 0);
  e.feed("\x1b]2;" + std::string(5000, 't') + "\x07");
  EXPECT_EQ(e.events.title, std::string(4096, 't'));
  // A two-byte character straddling byte 4096 is left out whole.
  e.feed("\x1b]0;" + std::string(4095, 'u') + "\xc3\xa9" + "\x1b\\");
  EXPECT_EQ(e.events.title, std::string(4095, 'u'));
  // More than the 64 KiB that is stored, yet the kept part is still long enough for a full
  // 4096-byte title.
  e.feed("\x1b]2;" + std::string(100 * 1024, 'v') + "\x07");
  EXPECT_EQ(e.events.title, std::string(4096, 'v'));
  e.feed("\x1b]2;\x07");
  EXPECT_EQ(e.events.title, "");
  // Past the stored 64 KiB, a ";" still counts: three parameters are not a title.
  e.feed("\x1b]2;" + std::string(70 * 1024, 'w') + ";x\x07");
  EXPECT_EQ(e.events.title, "");
}

TEST(ScreenTest, HugeCountsClampToTheSameScreen) {
  // Setting the region homes the cursor, so it is placed afterwards, on row 3 inside the region of
  // rows 2 to 4.
  const std::string setup = "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[3;1H";
  for (const char* seq : {"L", "T", "M", "@", "P", "X", "S"}) {
    SCOPED_TRACE(seq);
    Emulator small({.cols = 3, .rows = 5}, 0), huge({.cols = 3, .rows = 5}, 0);
    // A count of 5 already exceeds the region's three rows and the three columns, so 65535 can do
    // no more than 5 does.
    small.feed(setup + "\x1b[5" + seq);
    huge.feed(setup + "\x1b[65535" + seq);
    EXPECT_EQ(screen_testing::dump_emulator(small), screen_testing::dump_emulator(huge));
  }
}

}  // namespace
}  // namespace quillmox::terminal_screen
