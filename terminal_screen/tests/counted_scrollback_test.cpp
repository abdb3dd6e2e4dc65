// A grid that only counts its scrollback: the same screen, captured rows and scrollback count as
// one that keeps the rows, whatever scrolls it (and after a reset, which keeps the choice, or
// after its spare captured rows were given back).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "screen_dump.hpp"

namespace quillmox::terminal_screen {
namespace {

using screen_testing::dump_captured;
using screen_testing::dump_row;

// Two emulators get the same random input, one keeping its scrollback rows and one only counting
// them, and must agree after each step. This function gives the text that is compared: the
// scrollback count, the screen rows and the captured rows. The scrollback rows themselves stay out
// of it, since the counting grid has none to show. Both emulators have to see the same feeds and
// length changes in the same order, or the comparison means nothing.
std::string screen_and_captured(const Grid& g) {
  std::string out = "scrollback " + std::to_string(g.scrollback_rows()) + "\n";
  for (const Row& row : g.rows) out += dump_row(row) + "\n";
  for (const CapturedRow& row : g.captured) out += "captured " + dump_captured(row) + "\n";
  return out;
}

TEST(CountedScrollbackTest, MatchesKeptRowsExceptForTheRowsThemselves) {
  std::mt19937 rng(58);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  static const char* const pieces[] = {"\r\n",      "\n",        "line of text ", "\xe4\xb8\xad",
                                       "e\xcc\x81", "\x1b[41m",  "\x1b[m",        "\x1b[2S",
                                       "\x1b[3T",   "\x1b[2;4r", "\x1b[r",        "\x1bM",
                                       "\x1b[2M",   "\x1b[3L",   "\x1b[?1049h",   "\x1b[?1049l",
                                       "\x1b[5;1H", "\033c",     "\x1b[9@",       "\x1b[2K"};
  for (int round = 0; round < 100; ++round) {
    // Rows drawn first, then columns.
    const auto rows = static_cast<std::uint16_t>(pick(1, 6));
    const base::TerminalGrid size{.cols = static_cast<std::uint16_t>(pick(1, 12)), .rows = rows};
    const std::size_t limit = static_cast<std::size_t>(pick(0, 4));
    Emulator kept(size, limit), counted(size, limit);
    // The switch is made before the first feed, so no row has been kept by then. The assertion on
    // it in the loop shows that a hard reset, the ESC c among the pieces, leaves it off.
    counted.screen.grid.keep_scrollback_rows = false;
    for (int step = 0; step < 40; ++step) {
      std::string input;
      for (int i = pick(1, 4); i > 0; --i)
        input += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
      kept.feed(input);
      counted.feed(input);
      if (pick(0, 9) == 0) {
        // Drawn once and given to both grids. The new length may be above or below the current
        // one, so the count has to follow a limit that moves either way while rows are held.
        const auto shorter = static_cast<std::size_t>(pick(0, 4));
        kept.screen.grid.set_scrollback_len(shorter);
        counted.screen.grid.set_scrollback_len(shorter);
      }
      ASSERT_EQ(screen_and_captured(counted.screen.grid), screen_and_captured(kept.screen.grid))
          << "round " << round << " step " << step;
      ASSERT_EQ(counted.screen.grid.scrollback_rows(), kept.screen.grid.scrollback.size());
      ASSERT_TRUE(counted.screen.grid.scrollback.empty());
      ASSERT_FALSE(counted.screen.grid.keep_scrollback_rows);
      kept.screen.grid.recycle_captured();
      counted.screen.grid.recycle_captured();
      if (pick(0, 4) == 0) counted.screen.grid.release_spare();
    }
  }
}

}  // namespace
}  // namespace quillmox::terminal_screen
