// Golden dumps: input bytes against the whole screen state (tests/data/golden_dumps.txt).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "screen_dump.hpp"

namespace quillmox::terminal_screen {
namespace {

struct GoldenCase {
  const char* name;
  std::uint16_t rows;
  std::uint16_t cols;
  std::size_t scrollback;
  std::string input;
};

// sizeof counts NUL bytes inside the literal, and the 1 taken off is its terminator. The input has
// to be a string literal or char array: for a pointer, sizeof would give the size of the pointer.
#define CASE(name, rows, cols, sb, input) \
  GoldenCase{name, rows, cols, sb, std::string(input, sizeof(input) - 1)},
const GoldenCase kGoldenCases[] = {
#include "golden_cases.inc"
};
#undef CASE

// Sections "== name" followed by the dump lines.
std::map<std::string, std::string> load_dumps() {
  std::istringstream in(screen_testing::read_file(screen_testing::data_path("golden_dumps.txt")));
  std::map<std::string, std::string> dumps;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      name = line.substr(3);
      // Creates the entry even when no line follows, so an empty section still counts towards the
      // size checked in the test.
      dumps[name];
    } else if (!name.empty()) {
      dumps[name] += line + "\n";
    }
  }
  return dumps;
}

TEST(GoldenDump, EveryCaseMatchesItsDump) {
  const auto dumps = load_dumps();
  // Equal counts catch a section left without a case, which the lookups below would not notice.
  ASSERT_EQ(dumps.size(), std::size(kGoldenCases));
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    Emulator e({.cols = c.cols, .rows = c.rows}, c.scrollback);
    e.feed(c.input);
    const auto expected = dumps.find(c.name);
    ASSERT_NE(expected, dumps.end());
    EXPECT_EQ(screen_testing::dump_emulator(e), expected->second);
    EXPECT_EQ(screen_testing::check_invariants(e.screen), "");
  }
}

}  // namespace
}  // namespace quillmox::terminal_screen
