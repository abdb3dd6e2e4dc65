/*
 * Builds one piece of output per call: at most one control sequence or line break, then a numbered
 * word and a space.
 */
#include "terminal_mirror/tests/random_terminal_output.hpp"

namespace quillmox::terminal_mirror::test {

std::string random_terminal_output(std::mt19937& rng) {
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::string out;
  switch (pick(6)) {
    case 0: out = "\x1b[3" + std::to_string(pick(8)) + ";4" + std::to_string(pick(8)) + "m"; break;
    case 1:
      out = "\x1b[" + std::to_string(pick(6) + 1) + ";" + std::to_string(pick(30) + 1) + "H";
      break;
    case 2: out = "\r\n"; break;
    case 3: out = "\x1b]0;title " + std::to_string(pick(100)) + "\x07"; break;
    // One in four of these switches screens. Entering and leaving are drawn independently, so a
    // leave may come without an enter.
    case 4: out = pick(4) == 0 ? (pick(2) ? "\x1b[?1049h" : "\x1b[?1049l") : "\x1b[1m"; break;
    default: break;
  }
  return out + "word" + std::to_string(pick(1000)) + " ";
}

}  // namespace quillmox::terminal_mirror::test
