#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lower_case.hpp"
#include "base/tests/python_reference.hpp"

namespace quillmox::base {
namespace {

// Python's str.lower() is the reference: the full mapping with the final-sigma rule.
TEST(LowerCase, MatchesPythonsStrLower) {
  const std::vector<std::string> texts = {
      "",
      "ABC xyz 09-_/",
      "\xC4\xB0stanbul",  // İstanbul: İ becomes i + U+0307
      "STRASSE \xC3\x9F",
      "\xCE\x8C\xCE\xA3\xCE\xA3",  // ΌΣΣ: the last Σ is final
      "\xCE\xA3",
      "A\xCE\xA3.",
      "A\xCE\xA3"
      "B",
      "\xE1\xBA\x9E",  // ẞ
      "\xC3\x80\xC3\x89\xC3\x8E",
      "\xD0\x9F\xD0\xA0\xD0\x98",
      "\xEF\xBC\xA1",      // ÀÉÎ, ПРИ, Ａ
      "\xF0\x90\x90\x80",  // a Deseret capital (4 bytes)
  };
  std::string input;
  for (const std::string& text : texts) input += text + '\n';
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
      "  sys.stdout.write(line.lower() + '\\n')\n";
  const std::string expected = testing_support::run_python(script, input);
  std::string ours;
  for (const std::string& text : texts) ours += lower_case(text) + '\n';
  EXPECT_EQ(ours, expected);
}

TEST(LowerCase, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(lower_case("A\xFF"
                       "B"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lower_case("\xC4\xB0\x80"), "i\xCC\x87\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillmox::base
