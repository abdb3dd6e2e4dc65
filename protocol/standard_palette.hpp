#pragma once
// The 16 standard colours and the 256-colour layout built on them, shared by everything that
// turns a palette index into RGB.
#include <array>
#include <cstdint>

namespace quillmox::protocol {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr std::array<Rgb, 16> kStandardAnsiColors{{
    {12, 12, 12},
    {197, 15, 31},
    {19, 161, 14},
    {193, 156, 0},
    {0, 55, 218},
    {136, 23, 152},
    {58, 150, 221},
    {204, 204, 204},
    {118, 118, 118},
    {231, 72, 86},
    {22, 198, 12},
    {249, 241, 165},
    {59, 120, 255},
    {180, 0, 158},
    {97, 214, 214},
    {242, 242, 242},
}};

// What an index outside every palette resolves to.
inline constexpr Rgb kUnknownColor{238, 238, 238};

// The xterm 256-colour layout: 16 standard colours, a 6x6x6 cube, 24 greys.
constexpr Rgb builtin_256_color(std::uint16_t index) {
  if (index < 16) return kStandardAnsiColors[index];
  if (index < 232) {
    const int c = index - 16;
    auto level = [](int k) { return static_cast<std::uint8_t>(k == 0 ? 0 : 55 + 40 * k); };
    return {level(c / 36), level((c / 6) % 6), level(c % 6)};
  }
  if (index < 256) {
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
  }
  return kUnknownColor;
}

}  // namespace quillmox::protocol
