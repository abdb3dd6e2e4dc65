#pragma once
// A random cell for the tests of flat runs: empty, one byte, a wide character, a combining
// sequence, an emoji with a selector, and a text longer than a cell keeps inline; any width. Or
// mostly cells of one byte (any byte) and one column, which runs keep in their one-byte form,
// with now and then one of the others, which spreads them.
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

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

inline TerminalCell one_byte_cell(std::mt19937& rng) {
  return {std::string(1, static_cast<char>(rng())), 1};
}

inline TerminalCell mostly_one_byte_cell(std::mt19937& rng) {
  return rng() % 20 == 0 ? random_cell(rng) : one_byte_cell(rng);
}

// The makers of cells the tests run over.
using CellMaker = TerminalCell (*)(std::mt19937&);
inline constexpr CellMaker kCellMakers[] = {&random_cell, &mostly_one_byte_cell};

}  // namespace quillmox::protocol::test
