// Character widths: a table of code points, and a sweep of every assigned code point against
// glibc's wcwidth under C.UTF-8 with the deliberate differences listed.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <clocale>
#include <cwchar>

#include "terminal_screen/char_width.hpp"

namespace quillmox::terminal_screen {
namespace {

TEST(CharWidth, Table) {
  const struct {
    char32_t c;
    int width;
  } cases[] = {
      {U'a', 1},    {U' ', 1},    {U'~', 1},     {0xE9, 1},   {0xAD, 1},   {0x4E2D, 2}, {0xFF21, 2},
      {0x1F600, 2}, {0x3000, 2},  {0xAC00, 2},   {0x0301, 0}, {0x20DD, 0}, {0x200B, 0}, {0x200D, 0},
      {0xFEFF, 0},  {0x1160, 0},  {0x11FF, 0},   {0xD7B0, 0}, {0xD7FF, 0}, {0x3099, 0}, {0x302A, 0},
      {0x0E3F, 1},  {0x0903, 1},  {0x2028, 1},   {0x2029, 1}, {0x2500, 1}, {0x20AC, 1}, {0x0600, 0},
      {0x20000, 2}, {0x30000, 2}, {0x10FFFF, 1}, {0xE000, 1},
  };
  for (const auto& [c, width] : cases)
    EXPECT_EQ(char_width(c), width) << std::hex << static_cast<unsigned>(c);
}

// Deliberate differences from glibc's wcwidth (glibc 2.36, whose table is an older Unicode than
// ICU's):
// - glibc says -1 (not a printable character it knows): characters of a newer Unicode version,
//   and U+2028/U+2029 (Zl, Zp), which are 1 here;
// - the prepended concatenation marks (Cf, for example U+0600-U+0605, U+06DD, U+110BD) are 0
//   here by the Cf rule; glibc gives them 1;
// - U+3248-U+324F (East_Asian_Width A) and U+4DC0-U+4DFF (N, the hexagram symbols) are 1 here;
//   glibc gives them 2.
TEST(CharWidth, SweepAgainstGlibcWcwidth) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  int compared = 0, newer_unicode = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    // Controls never reach the width lookup; unassigned code points have no width to agree on.
    if (category == U_UNASSIGNED || category == U_SURROGATE || category == U_CONTROL_CHAR) continue;
    ++compared;
    const int ours = char_width(c);
    const int glibc = ::wcwidth(static_cast<wchar_t>(c));
    if (ours == glibc) continue;
    if (glibc == -1) {
      ++newer_unicode;
      continue;
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_PREPENDED_CONCATENATION_MARK) &&
        ours == 0 && glibc == 1) {
      continue;
    }
    if (((c >= 0x3248 && c <= 0x324F) || (c >= 0x4DC0 && c <= 0x4DFF)) && ours == 1 && glibc == 2)
      continue;
    ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << ": ours " << ours << ", glibc "
                  << glibc;
  }
  EXPECT_GT(compared, 280000);
  EXPECT_LT(newer_unicode, 5000);  // Unicode 15 additions, mostly CJK Extension H
  std::setlocale(LC_CTYPE, "C");
}

}  // namespace
}  // namespace quillmox::terminal_screen
