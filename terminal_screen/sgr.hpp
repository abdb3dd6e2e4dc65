#pragma once
// Select graphic rendition: what a CSI ... m sequence does to the pen. In a header, as a template
// over the parameter list, because both the handler (any sequence) and the screen's text path
// (the plain ones between its text runs) apply it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "terminal_screen/cell.hpp"

namespace quillmox::terminal_screen {

// Plain values as VtParams' groups of one: the size of each group is known to be 1.
struct PlainParams {
  std::span<const std::uint16_t> values;
  std::size_t group_count() const { return values.size(); }
  bool empty() const { return values.empty(); }
  std::span<const std::uint16_t, 1> group(std::size_t g) const {
    return std::span<const std::uint16_t, 1>(values.data() + g, 1);
  }
};

// Over VtParams, and over PlainParams (which compiles the sub-parameter cases away).
template <class Params>
[[gnu::always_inline]] inline void select_graphic_rendition(TextAttrs& pen, const Params& params) {
  if (params.empty()) {
    pen = {};
    return;
  }
  const std::size_t groups = params.group_count();
  // A colour after 38/48 as separate groups: each must be a single value of at most 255.
  const auto single = [&](std::size_t g, std::uint16_t& out) {
    if (g >= groups) return false;
    const auto group = params.group(g);
    if (group.size() != 1 || group[0] > 255) return false;
    out = group[0];
    return true;
  };
  for (std::size_t i = 0; i < groups; ++i) {
    const auto group = params.group(i);
    const std::uint16_t code = group[0];
    if (group.size() == 1 && (code == 38 || code == 48)) {
      CellColor& target = code == 38 ? pen.fgcolor : pen.bgcolor;
      std::uint16_t kind = 0;
      if (!single(i + 1, kind)) return;
      if (kind == 5) {
        std::uint16_t index = 0;
        if (!single(i + 2, index)) return;
        target = CellColor::make_indexed(static_cast<std::uint8_t>(index));
        i += 2;
      } else if (kind == 2) {
        std::uint16_t r = 0, gr = 0, b = 0;
        if (!single(i + 2, r) || !single(i + 3, gr) || !single(i + 4, b)) return;
        target = CellColor::make_rgb(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(gr),
                                     static_cast<std::uint8_t>(b));
        i += 4;
      } else {
        return;
      }
      continue;
    }
    if (group.size() > 1) {
      if (code != 38 && code != 48) continue;
      CellColor& target = code == 38 ? pen.fgcolor : pen.bgcolor;
      if (group.size() == 3 && group[1] == 5) {
        if (group[2] > 255) return;
        target = CellColor::make_indexed(static_cast<std::uint8_t>(group[2]));
      } else if (group.size() == 5 && group[1] == 2) {
        if (group[2] > 255 || group[3] > 255 || group[4] > 255) return;
        target = CellColor::make_rgb(static_cast<std::uint8_t>(group[2]),
                                     static_cast<std::uint8_t>(group[3]),
                                     static_cast<std::uint8_t>(group[4]));
      }
      continue;  // other shapes (38:2::r:g:b with a colour space) are skipped
    }
    switch (code) {
      case 0: pen = {}; break;
      case 1: pen.set_intensity(kModeBold); break;
      case 2: pen.set_intensity(kModeDim); break;
      case 3: pen.mode |= kModeItalic; break;
      case 4: pen.mode |= kModeUnderline; break;
      case 7: pen.mode |= kModeInverse; break;
      case 22: pen.set_intensity(0); break;
      case 23: pen.mode &= static_cast<std::uint8_t>(~kModeItalic); break;
      case 24: pen.mode &= static_cast<std::uint8_t>(~kModeUnderline); break;
      case 27: pen.mode &= static_cast<std::uint8_t>(~kModeInverse); break;
      case 39: pen.fgcolor = {}; break;
      case 49: pen.bgcolor = {}; break;
      default:
        if (code >= 30 && code <= 37) {
          pen.fgcolor = CellColor::make_indexed(static_cast<std::uint8_t>(code - 30));
        } else if (code >= 40 && code <= 47) {
          pen.bgcolor = CellColor::make_indexed(static_cast<std::uint8_t>(code - 40));
        } else if (code >= 90 && code <= 97) {
          pen.fgcolor = CellColor::make_indexed(static_cast<std::uint8_t>(code - 90 + 8));
        } else if (code >= 100 && code <= 107) {
          pen.bgcolor = CellColor::make_indexed(static_cast<std::uint8_t>(code - 100 + 8));
        }
        break;  // 5 blink, 8 hidden, 9 strikethrough and the rest: skipped
    }
  }
}

// The SGR sequences most programs write, applied to `pen` without the general parameter loop: no
// value, one value of one or two digits (ESC[m, ESC[1m, ESC[22m) and a direct colour
// ESC[38;2;r;g;bm / ESC[48;2;r;g;bm of values of up to three digits. `p` is at an ESC; returns the
// sequence's length, or 0 (the pen untouched) for anything else, which the general reading takes.
[[gnu::always_inline]] inline std::size_t apply_short_sgr(TextAttrs& pen, const std::uint8_t* p,
                                                          std::size_t n) {
  if (n < 3 || p[1] != '[') return 0;
  if (p[2] == 'm') {
    select_graphic_rendition(pen, PlainParams{});
    return 3;
  }
  const std::uint16_t high = static_cast<std::uint16_t>(p[2] - '0');
  if (high >= 10 || n < 4) return 0;
  if (p[3] == 'm') {
    select_graphic_rendition(pen, PlainParams{std::span(&high, 1)});
    return 4;
  }
  const std::uint16_t low = static_cast<std::uint16_t>(p[3] - '0');
  if (low >= 10 || n < 5) return 0;
  const std::uint16_t both = static_cast<std::uint16_t>(high * 10 + low);
  if (p[4] == 'm') {
    select_graphic_rendition(pen, PlainParams{std::span(&both, 1)});
    return 5;
  }
  // The longest direct colour is 19 bytes; with that many at hand no read below checks the end.
  if ((both != 38 && both != 48) || n < 19 || p[4] != ';' || p[5] != '2' || p[6] != ';') return 0;
  std::size_t k = 7;
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t c = 0; c < 3; ++c) {
    std::uint32_t value = static_cast<std::uint32_t>(p[k] - '0');
    if (value >= 10) return 0;
    for (const std::size_t end = k + 3; ++k < end;) {
      const std::uint32_t digit = static_cast<std::uint32_t>(p[k] - '0');
      if (digit >= 10) break;
      value = value * 10 + digit;
    }
    // Past 255 the general reading leaves the colour as it was; so does a fourth digit's path.
    if (value > 255 || p[k] != (c < 2 ? ';' : 'm')) return 0;
    rgb[c] = static_cast<std::uint8_t>(value);
    ++k;
  }
  (both == 38 ? pen.fgcolor : pen.bgcolor) = CellColor::make_rgb(rgb[0], rgb[1], rgb[2]);
  return k;
}

}  // namespace quillmox::terminal_screen
