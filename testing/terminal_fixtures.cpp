/*
 * Builds the text of a screen row by row, each row starting with its own cursor move.
 */
#include "testing/terminal_fixtures.hpp"

namespace quillmox::testing {

std::string distinct_coloured_screen(std::uint16_t rows, std::uint16_t cols) {
  std::string text;
  for (int r = 0; r < rows; ++r) {
    text += "\x1b[" + std::to_string(r + 1) + ";1H";
    for (int c = 0; c + 8 <= cols; c += 8) {
      // Run 1000 gets colour 232;3;9.
      const int k = (r * (cols / 8) + c / 8) % 4000;
      text +=
          "\x1b[38;2;" + std::to_string(k % 256) + ";" + std::to_string(k / 256) + ";9mabcdefgh";
    }
  }
  return text + "\x1b[m";
}

}  // namespace quillmox::testing
