#pragma once
// A terminal's size in character cells, the one grid type from the desktop's size variables to
// the pseudo-terminal, the relay writer, the terminal core and its screen grid.
#include <cstdint>

namespace quillmox::base {

struct TerminalGrid {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalGrid&, const TerminalGrid&) = default;
};

}  // namespace quillmox::base
