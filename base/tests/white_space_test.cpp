#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <vector>

#include "base/fnv.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace quillmox::base {
namespace {

TEST(WhiteSpace, MatchesIcuOverEveryCodePoint) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool icu = u_isUWhiteSpace(static_cast<UChar32>(c));
    ASSERT_EQ(is_white_space(c), icu) << std::hex << static_cast<unsigned>(c);
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, c);
    ASSERT_EQ(white_space_at(s, 0), icu ? s.size() : 0) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(white_space_before(s, s.size()), icu ? s.size() : 0);
    count += icu;
  }
  EXPECT_EQ(count, 25);
}

TEST(WhiteSpace, TrimAndSplit) {
  const std::string ideographic = "\xE3\x80\x80", nbsp = "\xC2\xA0";
  EXPECT_EQ(trim_white_space(ideographic + " a b\r\n" + nbsp), "a b");
  EXPECT_EQ(trim_white_space_end("x\f\v\t "), "x");
  EXPECT_EQ(trim_white_space_start("\xC2\x85y "), "y ");
  EXPECT_EQ(trim_white_space_end("\xE4\xBB\xA3"), "\xE4\xBB\xA3");  // a letter ending in 0xA3
  std::vector<std::string> pieces;
  const std::string text = "  120" + ideographic + "40\n\n\xE2\x80\xA9z ";
  WhiteSpaceSplitter split(text);
  while (auto p = split.next()) pieces.emplace_back(*p);
  EXPECT_EQ(pieces, (std::vector<std::string>{"120", "40", "z"}));
  EXPECT_FALSE(WhiteSpaceSplitter(" \t").next());
}

TEST(Fnv1, KnownValues) {
  EXPECT_EQ(fnv1_32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1_32("a"), 0x050c5d7eu);
  EXPECT_EQ(fnv1_32("foobar"), 0x31f0b262u);
}

TEST(Fnv1a64, PublishedVectors) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
  // Fed piece by piece, the same as at once.
  Fnv1a64 pieces;
  pieces.add("foo");
  pieces.add_byte('b');
  pieces.add("ar");
  EXPECT_EQ(pieces.value(), fnv1a_64("foobar"));
  static_assert(fnv1a_64("a") == 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace quillmox::base
