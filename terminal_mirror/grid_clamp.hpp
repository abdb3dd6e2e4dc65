#pragma once
// The largest grid the mirror takes, and the one clamp every grid passes before it reaches the
// pseudo-terminal or the terminal core.
#include <cstddef>
#include <cstdint>

#include "base/terminal_grid.hpp"

namespace quillmox::terminal_mirror {

inline constexpr std::uint16_t kMaxGridSide = 4096;
inline constexpr std::size_t kMaxGridCells = 262144;

// 1..4096 each, and rows x cols at most 262144 once 5 columns or more.
base::TerminalGrid clamp_terminal_grid(base::TerminalGrid grid);

}  // namespace quillmox::terminal_mirror
