#pragma once
// A random cell for the tests of flat runs: empty, one byte, a wide character, a combining
// sequence, an emoji with a selector, and a text longer than a cell keeps inline; any width.
#include <cstdint>
#include <iterator>
#include <random>

#include "protocol/run_cells.hpp"

namespace quillmox::protocol::test {

inline TerminalCell random_cell(std::mt19937& rng) {
  static const char* const texts[] = {"",
                                      "a",
                                      " ",
                                      "\xe4\xb8\xad",
                                      "e\xcc\x81",
                                      "\xf0\x9f\x98\x80\xef\xb8\x8f",
                                      "xyzxyzxyzxyzxyzxyzxyz"};
  return {texts[rng() % std::size(texts)], static_cast<std::uint8_t>(rng() % 3)};
}

}  // namespace quillmox::protocol::test
