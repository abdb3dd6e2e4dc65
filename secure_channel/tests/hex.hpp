/*
 * Converts between hex text and bytes and builds simple byte patterns as test inputs. Parsing
 * throws std::invalid_argument on malformed text, so a mistyped vector stops the test instead of
 * passing as shorter data. The fixed-size parser goes through the general one and then insists on
 * the exact length.
 */
#pragma once
// Hex helpers for the secure-layer tests; spaces and colons in the text are ignored.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmox::secure_channel::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs. For "1b" it becomes 1, then 1 * 16 + 11
  // = 27 is stored. Separators may even fall inside a pair.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + nibble(c)));
      high = -1;
    }
  }
  // A digit still waiting for its partner means an odd number of digits.
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  const auto bytes = from_hex(text);
  // Neither pads nor truncates, so a key with a missing byte is reported here.
  if (bytes.size() != N) throw std::invalid_argument("hex length mismatch");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) {
  return std::vector<std::uint8_t>(count, byte);
}

// first, first+1, ... (count bytes)
inline std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t count) {
  // Values wrap after 0xFF, so counts above 256 repeat the pattern.
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace quillmox::secure_channel::testing
