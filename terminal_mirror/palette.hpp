#pragma once
// The session's colours: the palette reported to the app and the one colour queries are
// answered with, chosen once at start-up.
#include <optional>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "protocol/standard_palette.hpp"
#include "protocol/terminal_values.hpp"

namespace quillmox::terminal_mirror {

using protocol::Rgb;
using protocol::TerminalColor;

struct TerminalPalette {
  std::vector<TerminalColor> ansi;
  TerminalColor fg;
  TerminalColor bg;
  TerminalColor cursor;
  friend bool operator==(const TerminalPalette&, const TerminalPalette&) = default;

  protocol::PaletteState to_palette_state() const;
};

struct DetectedPalettes {
  TerminalPalette model_palette;
  std::optional<TerminalPalette> filter_palette;
};

TerminalPalette desktop_palette();
TerminalPalette light_palette();
TerminalPalette dark_palette();

// `bridge_enabled` is whether the child runs under the desktop bridge.
DetectedPalettes detect_terminal_palette(bool bridge_enabled,
                                         const base::EnvLookup& env = base::process_env);

// The detected filter palette; else the light one for an agent of a light theme (`light_theme`).
std::optional<TerminalPalette> filter_palette_for_session(const DetectedPalettes& detected,
                                                          bool light_theme);

Rgb resolve_rgb(const TerminalColor& color, const TerminalPalette& palette);

}  // namespace quillmox::terminal_mirror
