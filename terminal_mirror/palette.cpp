/*
 * Picks the session's colours from the environment and turns abstract colours into RGB. Detection
 * takes the desktop bridge first, then the theme setting, then COLORFGBG, and ends at the light
 * palette; a setting that does not parse falls through to the next. Resolution follows default and
 * indexed colours through a palette until it meets an RGB value, a built-in colour or the depth
 * limit.
 */
#include "terminal_mirror/palette.hpp"

#include "base/decimal.hpp"
#include "base/utf8.hpp"

namespace quillmox::terminal_mirror {
namespace {

TerminalColor as_color(Rgb c) { return TerminalColor::rgb(c.r, c.g, c.b); }

TerminalPalette make_palette(TerminalColor fg, TerminalColor bg, TerminalColor cursor) {
  TerminalPalette palette;
  for (const Rgb& c : protocol::kStandardAnsiColors) palette.ansi.push_back(as_color(c));
  palette.fg = fg;
  palette.bg = bg;
  palette.cursor = cursor;
  return palette;
}

// A setting that is missing or not valid UTF-8 counts as unset.
std::optional<std::string> read_setting(const base::EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Case is ignored for ASCII letters only, and the whole value must match: "Light" is accepted,
// "light " with a trailing space is not.
std::optional<TerminalPalette> theme_palette(const std::string& value) {
  std::string lower = value;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "light") return light_palette();
  if (lower == "dark") return dark_palette();
  return std::nullopt;
}

// Digits only with an optional leading "+", fitting 16 bits.
std::optional<std::uint16_t> parse_u16_plus(std::string_view part) {
  return base::parse_decimal<std::uint16_t>(part, base::LeadingPlus::kAllowed);
}

// Numbers below 256 become RGB at once, so they no longer depend on a palette; larger ones stay
// indexed.
TerminalColor colorfgbg_color(std::uint16_t number) {
  return number < 256 ? as_color(protocol::builtin_256_color(number))
                      : TerminalColor::indexed(number);
}

// Parts that are not numbers are skipped and the last two numbers count: "15;default;0" gives
// foreground 15 and background 0. The cursor takes the foreground.
std::optional<TerminalPalette> colorfgbg_palette(std::string_view value) {
  std::vector<std::uint16_t> numbers;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    // The loop runs one step past the end so that the last part, which has no separator after it,
    // is parsed too.
    if (i == value.size() || value[i] == ';' || value[i] == ':') {
      if (auto n = parse_u16_plus(value.substr(start, i - start))) numbers.push_back(*n);
      start = i + 1;
    }
  }
  if (numbers.size() < 2) return std::nullopt;
  const TerminalColor fg = colorfgbg_color(numbers[numbers.size() - 2]);
  return make_palette(fg, colorfgbg_color(numbers.back()), fg);
}

// Palette entries may point at each other, as when entry 1 names index 2 and entry 2 names index
// 1. The limit ends such a circle after nine colours with kUnknownColor.
constexpr int kMaxResolveDepth = 9;

Rgb resolve_at(const TerminalColor& color, const TerminalPalette& palette, int depth) {
  if (depth >= kMaxResolveDepth) return protocol::kUnknownColor;
  switch (color.kind) {
    case TerminalColor::Kind::kRgb: return {color.r, color.g, color.b};
    case TerminalColor::Kind::kDefault:
      if (palette.fg.kind != TerminalColor::Kind::kDefault)
        return resolve_at(palette.fg, palette, depth + 1);
      return protocol::kUnknownColor;
    case TerminalColor::Kind::kIndexed: {
      const std::uint16_t i = color.index;
      // An entry that names its own index stands for the built-in colour; following it would only
      // run into the depth limit.
      if (i < palette.ansi.size() && palette.ansi[i] != TerminalColor::indexed(i))
        return resolve_at(palette.ansi[i], palette, depth + 1);
      return protocol::builtin_256_color(i);
    }
  }
  return protocol::kUnknownColor;
}

}  // namespace

protocol::PaletteState TerminalPalette::to_palette_state() const { return {fg, bg, cursor, ansi}; }

TerminalPalette desktop_palette() {
  return make_palette(TerminalColor::rgb(251, 244, 236), TerminalColor::rgb(15, 11, 9),
                      TerminalColor::rgb(242, 120, 63));
}
TerminalPalette light_palette() {
  return make_palette(TerminalColor::rgb(0, 0, 0), TerminalColor::rgb(255, 255, 255),
                      TerminalColor::rgb(0, 0, 0));
}
TerminalPalette dark_palette() {
  return make_palette(TerminalColor::rgb(238, 238, 238), TerminalColor::rgb(17, 17, 17),
                      TerminalColor::rgb(238, 238, 238));
}

DetectedPalettes detect_terminal_palette(bool bridge_enabled, const base::EnvLookup& env) {
  // Only the bridge fixes a filter palette here; the other cases leave it empty, so
  // filter_palette_for_session decides by the theme.
  if (bridge_enabled) return {desktop_palette(), desktop_palette()};
  if (auto theme = read_setting(env, "QUILLMOX_TERMINAL_THEME"))
    if (auto palette = theme_palette(*theme)) return {*palette, std::nullopt};
  if (auto fgbg = read_setting(env, "COLORFGBG"))
    if (auto palette = colorfgbg_palette(*fgbg)) return {*palette, std::nullopt};
  return {light_palette(), std::nullopt};
}

std::optional<TerminalPalette> filter_palette_for_session(const DetectedPalettes& detected,
                                                          bool light_theme) {
  if (detected.filter_palette) return detected.filter_palette;
  if (light_theme) return light_palette();
  return std::nullopt;
}

Rgb resolve_rgb(const TerminalColor& color, const TerminalPalette& palette) {
  return resolve_at(color, palette, 0);
}

}  // namespace quillmox::terminal_mirror
