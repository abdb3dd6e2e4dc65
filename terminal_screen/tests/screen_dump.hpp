#pragma once
// Text dumps of screens for golden tables, and the structural invariants every screen keeps.
#include <string>

#include "terminal_screen/emulator.hpp"

namespace quillmox::terminal_screen::screen_testing {

std::string describe_attrs(const TextAttrs& attrs);
// One row between bars: a continuation cell shows as "·", an empty cell as a space, a space
// character as "␣"; then " w" when
// wrapped and the runs of non-default attributes as [from-to attrs].
std::string dump_row(const Row& row);
std::string dump_captured(const CapturedRow& row);
// Size, cursor, region, origin, scrollback, then every row, scrollback row and captured row.
std::string dump_grid(const Grid& grid);
// Modes, pens, title and bell, then the main grid and (once it has rows) the alternate grid.
std::string dump_emulator(const Emulator& emulator);
// The rows as plain text, one per line (continuation cells left out, trailing spaces kept).
std::string screen_text(const Grid& grid);

// A file under tests/data/, found through QUILLMOX_SOURCE_DIR when set (ctest sets it).
std::string data_path(const std::string& name);
// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::string& path);

// Empty when the invariants hold, else what broke.
std::string check_invariants(const Screen& screen);

}  // namespace quillmox::terminal_screen::screen_testing
