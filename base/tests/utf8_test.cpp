#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace quillmox::base {
namespace {

struct Utf8Case {
  std::string input;
  std::string expected;  // empty when valid
};

TEST(Utf8, ErrorTextsMatchPositionAndLength) {
  const Utf8Case cases[] = {
      {"plain ascii", ""},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", ""},
      {"\xF0\x9F\x98\x80", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xE4\xBD", "incomplete utf-8 byte sequence from index 1"},
      {"a\xE4\xBDx", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"12345678\x80", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto err = check_utf8(c.input);
    if (c.expected.empty()) {
      EXPECT_FALSE(err) << c.input;
    } else {
      ASSERT_TRUE(err) << c.expected;
      EXPECT_EQ(err->text(), c.expected);
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // The Unicode standard's example of maximal subparts: one U+FFFD each.
  EXPECT_EQ(utf8_lossy(std::string_view("a\xF1\x80\x80\xE1\x80\xC2"
                                        "b")),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy(std::string_view("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy(std::string_view("ok \xE4\xBD\xA0")), "ok \xE4\xBD\xA0");
}

TEST(Utf8, AppendAndDecodeRoundTrip) {
  for (char32_t cp : {U'A', U'\u00e9', U'\u4f60', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_FALSE(check_utf8(s));
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8_at(s, pos), cp);
    EXPECT_EQ(pos, s.size());
  }
}

}  // namespace
}  // namespace quillmox::base
