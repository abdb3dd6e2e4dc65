/*
 * Clamps both sides first, then gives up rows and never columns to meet the cell limit: 4096 by
 * 4096 becomes 4096 columns by 64 rows.
 */
#include "terminal_mirror/grid_clamp.hpp"

#include <algorithm>

namespace quillmox::terminal_mirror {

base::TerminalGrid clamp_terminal_grid(base::TerminalGrid grid) {
  const auto side = [](std::uint16_t v) {
    return static_cast<std::uint16_t>(std::clamp<std::uint16_t>(v, 1, kMaxGridSide));
  };
  base::TerminalGrid clamped{side(grid.cols), side(grid.rows)};
  if (clamped.cols > 4)
    clamped.rows = static_cast<std::uint16_t>(
        std::min<std::size_t>(clamped.rows, kMaxGridCells / clamped.cols));
  return clamped;
}

}  // namespace quillmox::terminal_mirror
