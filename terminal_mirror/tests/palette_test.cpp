/*
 * Checks how a terminal's colours are chosen from a bridge flag and environment variables, and how
 * a colour reference becomes RGB. Detection reads variables through a lookup function, so each
 * case can bring its own map. It gives a model palette and an optional filter palette; the session
 * filter takes that pair, and resolve_rgb follows references inside one palette.
 */
#include <gtest/gtest.h>

#include <map>

#include "terminal_mirror/palette.hpp"

namespace quillmox::terminal_mirror {
namespace {

// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
base::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Palette, BuiltInColours) {
  struct Case {
    std::uint16_t index;
    Rgb rgb;
  };
  // Indexes 16 to 231 form a 6x6x6 cube: 196 is 16 + 36 * 5, full red. Greys from 232 step by 10:
  // 244 is 8 + 10 * 12 = 128. Index 256 gives the same grey as 255.
  for (const Case& c : {Case{1, {197, 15, 31}}, Case{15, {242, 242, 242}}, Case{16, {0, 0, 0}},
                        Case{21, {0, 0, 255}}, Case{196, {255, 0, 0}}, Case{231, {255, 255, 255}},
                        Case{232, {8, 8, 8}}, Case{244, {128, 128, 128}},
                        Case{255, {238, 238, 238}}, Case{256, {238, 238, 238}}}) {
    EXPECT_EQ(protocol::builtin_256_color(c.index), c.rgb) << c.index;
  }
}

TEST(Palette, DetectionOrder) {
  struct Case {
    bool bridge;
    std::map<std::string, std::string> env;
    TerminalPalette expected;
    bool filter;
  };
  // The bridge flag beats the theme variable, which beats COLORFGBG. The theme matches in upper
  // case too but is not trimmed, so " dark" counts as unknown. A value with a bad byte is passed
  // over and COLORFGBG decides.
  const Case cases[] = {
      {true, {{"QUILLMOX_TERMINAL_THEME", "dark"}}, desktop_palette(), true},
      {false, {{"QUILLMOX_TERMINAL_THEME", "DARK"}}, dark_palette(), false},
      {false, {{"QUILLMOX_TERMINAL_THEME", " dark"}}, light_palette(), false},
      {false,
       {{"QUILLMOX_TERMINAL_THEME", "light"}, {"COLORFGBG", "15;0"}},
       light_palette(),
       false},
      {false,
       {{"QUILLMOX_TERMINAL_THEME", "dar\xff"}, {"COLORFGBG", "7;0"}},
       detect_terminal_palette(false, env_of({{"COLORFGBG", "7;0"}})).model_palette,
       false},
      {false, {{"COLORFGBG", "0"}}, light_palette(), false},
      {false, {}, light_palette(), false},
  };
  for (const Case& c : cases) {
    const DetectedPalettes detected = detect_terminal_palette(c.bridge, env_of(c.env));
    EXPECT_EQ(detected.model_palette, c.expected);
    EXPECT_EQ(detected.filter_palette.has_value(), c.filter);
  }
}

TEST(Palette, ColorFgBg) {
  // The first field is the foreground and the last the background, so a middle field is skipped. A
  // colon separates as well as a semicolon, and a leading plus is accepted.
  for (const char* value : {"15;0", "15;default;0", "+15:0"}) {
    const TerminalPalette p =
        detect_terminal_palette(false, env_of({{"COLORFGBG", value}})).model_palette;
    EXPECT_EQ(p.fg, TerminalColor::rgb(242, 242, 242)) << value;
    EXPECT_EQ(p.bg, TerminalColor::rgb(12, 12, 12)) << value;
    EXPECT_EQ(p.cursor, p.fg) << value;
  }
  // An index past 255 is kept as it was given; only resolving it turns it into the last grey.
  const TerminalPalette p =
      detect_terminal_palette(false, env_of({{"COLORFGBG", "7:300"}})).model_palette;
  EXPECT_EQ(p.bg, TerminalColor::indexed(300));
  EXPECT_EQ(resolve_rgb(p.bg, p), (Rgb{238, 238, 238}));
}

TEST(Palette, FilterPaletteForSession) {
  const DetectedPalettes dark_terminal =
      detect_terminal_palette(false, env_of({{"COLORFGBG", "15;0"}}));
  // With true the session gets a white-background filter although detection gave none; with false
  // it gets the detected filter, if there is one.
  const auto codex = filter_palette_for_session(dark_terminal, true);
  ASSERT_TRUE(codex);
  EXPECT_EQ(resolve_rgb(codex->bg, *codex), (Rgb{255, 255, 255}));
  EXPECT_FALSE(filter_palette_for_session(dark_terminal, false));
  EXPECT_EQ(filter_palette_for_session(detect_terminal_palette(true, env_of({})), false),
            desktop_palette());
}

TEST(Palette, ResolveRgb) {
  TerminalPalette p = light_palette();
  EXPECT_EQ(resolve_rgb(TerminalColor::indexed(21), p), (Rgb{0, 0, 255}));
  EXPECT_EQ(resolve_rgb(TerminalColor::indexed(244), p), (Rgb{128, 128, 128}));
  EXPECT_EQ(resolve_rgb(TerminalColor::default_color(), p), (Rgb{0, 0, 0}));
  p.ansi[3] = TerminalColor::indexed(3);  // points to itself: the built-in value
  EXPECT_EQ(resolve_rgb(TerminalColor::indexed(3), p), (Rgb{193, 156, 0}));
  p.ansi[1] = TerminalColor::indexed(2);
  p.ansi[2] = TerminalColor::indexed(1);  // a loop ends at the depth limit
  EXPECT_EQ(resolve_rgb(TerminalColor::indexed(1), p), (Rgb{238, 238, 238}));
  // A default foreground refers to itself, so this ends in the same grey as the loop above.
  p.fg = TerminalColor::default_color();
  EXPECT_EQ(resolve_rgb(TerminalColor::default_color(), p), (Rgb{238, 238, 238}));
  EXPECT_EQ(p.to_palette_state().ansi.size(), 16u);
}

}  // namespace
}  // namespace quillmox::terminal_mirror
