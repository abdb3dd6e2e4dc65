// Any byte stream into small screens, with resizes between feeds: no crash, no sanitizer report,
// and the screen's structural invariants hold after every feed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "terminal_screen/emulator.hpp"

namespace {

using namespace quillmox::terminal_screen;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check(const Grid& g) {
  require(g.rows.empty() || g.rows.size() == g.size.rows);
  require(g.pos.row < g.size.rows && g.pos.col <= g.size.cols);
  require(g.scroll_top <= g.scroll_bottom && g.scroll_bottom < g.size.rows);
  require(g.scrollback.size() <= g.scrollback_len);
  for (const Row& row : g.rows) {
    require(row.cells.size() == g.size.cols);
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      const Cell& cell = row.cells[c];
      require(row.text(cell).size() <= Cell::kTextLimit);
      if (cell.is_wide()) require(c + 1 < row.cells.size() && row.cells[c + 1].is_continuation());
      if (cell.is_continuation()) require(c > 0 && row.cells[c - 1].is_wide());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto rows = static_cast<std::uint16_t>(1 + data[0] % 8);
  const auto cols = static_cast<std::uint16_t>(1 + data[1] % 24);
  Emulator e({.cols = cols, .rows = rows}, 4);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // A 0xFE byte ends a feed and resizes by the next byte; the rest is fed as it is.
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\xFE');
    e.feed(rest.substr(0, cut));
    check(e.screen.grid);
    check(e.screen.alternate_grid);
    e.screen.grid.take_captured();
    if (cut == std::string_view::npos || cut + 1 >= rest.size()) break;
    const auto b = static_cast<std::uint8_t>(rest[cut + 1]);
    const auto new_rows = static_cast<std::uint16_t>(1 + b % 8);
    const auto new_cols = static_cast<std::uint16_t>(1 + (b / 8) % 24);
    e.screen.grid.set_scrollback_len(b % 5);
    e.screen.grid.resize_grid(new_rows, new_cols);
    e.screen.alternate_grid.resize_grid(new_rows, new_cols);
    check(e.screen.grid);
    check(e.screen.alternate_grid);
    rest.remove_prefix(cut + 2);
  }
  return 0;
}
