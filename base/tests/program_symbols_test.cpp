// The program's own functions are named from its symbol table: this test executable, like the
// program, exports none of them.
#include "base/program_symbols.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/panic.hpp"

namespace quillmox::base {
namespace {

using ::testing::HasSubstr;

// Local to this file: no dynamic symbol could ever name it.
[[gnu::noinline]] void raise_in_a_named_frame() { panic("named"); }

// Kept out of line so that it has code of its own at the address the test looks up.
[[gnu::noinline]] int a_named_function(int x) { return x * 3 + 1; }

TEST(ProgramSymbols, NameTheExecutablesFunctionsAndNothingElse) {
  const auto heap = std::make_unique<int>(1);
  const auto plus = [](auto* address, std::uintptr_t n) {
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) + n);
  };
  struct Case {
    const char* what;
    void* return_address;
    std::string symbol;
    std::uintptr_t offset;
  };
  // A return address lies just past its call, so the function's start plus 1 stands for its first
  // byte. The offset is still counted from the start, giving 1 and 2. Addresses outside the
  // executable's own code, and null, must give an empty symbol.
  const Case cases[] = {
      {"its first byte", plus(&a_named_function, 1), "a_named_function", 1},
      {"a byte further", plus(&a_named_function, 2), "a_named_function", 2},
      {"the C library", plus(&::getpid, 1), "", 0},
      {"the heap", heap.get(), "", 0},
      {"nothing", nullptr, "", 0},
  };
  std::vector<void*> addresses;
  for (const Case& c : cases) addresses.push_back(c.return_address);
  const std::vector<ProgramFrame> frames = name_program_frames(addresses);
  // Frames come back one per address in the same order; the loop relies on this to index cases.
  ASSERT_EQ(frames.size(), std::size(cases));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].symbol.empty()) {
      EXPECT_EQ(frames[i].symbol, "");
    } else {
      EXPECT_THAT(frames[i].symbol, HasSubstr(cases[i].symbol));
      EXPECT_EQ(frames[i].offset, cases[i].offset);
    }
  }
  EXPECT_EQ(a_named_function(1), 4);
}

TEST(ProgramSymbols, APanicsBacktraceNamesThePanicAndTheFunctionThatRaisedIt) {
  // Stays empty if nothing is thrown, and then the first check below fails.
  std::string backtrace;
  try {
    raise_in_a_named_frame();
  } catch (const Panic& raised) {
    backtrace = raised.backtrace();
  }
  EXPECT_THAT(backtrace, ::testing::StartsWith("0: "));
  // The frame must show the full name, anonymous namespace included, then a hex offset and the
  // address in brackets. It exists as a separate frame only because raise_in_a_named_frame is not
  // inlined.
  EXPECT_THAT(backtrace, ::testing::ContainsRegex(
                             "\n[0-9]+: [^\n]*\\(quillmox::base::\\(anonymous "
                             "namespace\\)::raise_in_a_named_frame\\(\\)\\+0x[0-9a-f]+\\) \\[0x"));
  EXPECT_THAT(backtrace, HasSubstr("(quillmox::base::panic("));
}

}  // namespace
}  // namespace quillmox::base
