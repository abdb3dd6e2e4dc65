#pragma once
// The 25 code points with the Unicode White_Space property, on UTF-8 text, without allocating.
#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmox::base {

bool is_white_space(char32_t c) noexcept;

// Byte length of the white-space character starting at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept;
// Byte length of the white-space character ending at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) noexcept;

std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;
inline std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_white_space_end(trim_white_space_start(text));
}

// Pieces of `text` between runs of white space; no empty pieces.
class WhiteSpaceSplitter {
 public:
  explicit WhiteSpaceSplitter(std::string_view text) noexcept : rest_(text) {}
  std::optional<std::string_view> next() noexcept;

 private:
  std::string_view rest_;
};

}  // namespace quillmox::base
