// The PCRE2 wrapper: Unicode classes, global replacement with groups, output that outgrows the
// subject many times, and its two errors.
#include "base/regex.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillmox::base {
namespace {

TEST(Regex, ReplacesEveryMatchTheSameWithAndWithoutJit) {
  struct Case {
    // In the first row $1 puts back the ? or #, and the final ? stays because no character follows
    // it. The second needs \d to match Arabic digits. In the fourth, $$ stands for one dollar sign
    // and 1000 bytes grow to 17000.
    std::string pattern, subject, replacement, result;
  } cases[] = {
      {R"(([?#])[^\s)\]]+)", "a?b=1 c#d) e?", "$1[X]", "a?[X] c#[X]) e?"},
      {R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)", "at \u0661.\u0662.\u0663.\u0664 and 1.2.3", "[IP]",
       "at [IP] and 1.2.3"},
      {R"(\s+)", "a\u00a0\u2003b", "_", "a_b"},
      {"x", std::string(1000, 'x'), "$$long replacement",
       [] {
         std::string out;
         for (int i = 0; i < 1000; ++i) out += "$long replacement";
         return out;
       }()},
      {"nothing", "", "y", ""},
  };
  for (bool jit : {true, false}) {
    for (const Case& c : cases) {
      auto regex = Regex::compile(c.pattern, {.jit = jit});
      ASSERT_TRUE(regex) << c.pattern;
      EXPECT_EQ(regex->replace_all(c.subject, c.replacement), c.result) << c.pattern;
    }
  }
}

TEST(Regex, BadPatternsAndBadSubjectsAreErrors) {
  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad);
  // The pattern is nine characters long, so offset 9 is its end, where the parenthesis was still
  // missing.
  EXPECT_EQ(bad.error().message(),
            "invalid pattern (unclosed: missing closing parenthesis at offset 9");
  auto regex = Regex::compile("a");
  ASSERT_TRUE(regex);
  // The subject is not valid UTF-8, so the call fails as a whole even though the leading a would
  // match.
  EXPECT_FALSE(regex->replace_all("a\xff", "b"));
}

}  // namespace
}  // namespace quillmox::base
