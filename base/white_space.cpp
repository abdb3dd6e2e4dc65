#include "base/white_space.hpp"

namespace quillmox::base {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// The scalar value of a 2- or 3-byte sequence at `p`, not checked beyond what the callers need:
// every white-space code point is at most U+3000, so 4-byte sequences never match.
bool white_space_sequence(const unsigned char* p, std::size_t len) noexcept {
  if (len == 2 && (p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
    return is_white_space(static_cast<char32_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F)));
  }
  if (len == 3 && (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    const auto c = static_cast<char32_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    return c >= 0x800 && is_white_space(c);
  }
  return false;
}

}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  if (left == 0) return 0;
  if (p[0] < 0x80) return is_white_space(p[0]) ? 1 : 0;
  for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
    if (len <= left && white_space_sequence(p, len)) return len;
  }
  return 0;
}

std::size_t white_space_before(std::string_view text, std::size_t end) noexcept {
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  if (end == 0) return 0;
  if (base[end - 1] < 0x80) return is_white_space(base[end - 1]) ? 1 : 0;
  for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
    if (len <= end && white_space_sequence(base + end - len, len)) return len;
  }
  return 0;
}

std::string_view trim_white_space_start(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (std::size_t n = white_space_at(text, pos)) pos += n;
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (std::size_t n = white_space_before(text, end)) end -= n;
  return text.substr(0, end);
}

std::optional<std::string_view> WhiteSpaceSplitter::next() noexcept {
  rest_ = trim_white_space_start(rest_);
  if (rest_.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < rest_.size() && white_space_at(rest_, end) == 0) ++end;
  const std::string_view piece = rest_.substr(0, end);
  rest_ = rest_.substr(end);
  return piece;
}

}  // namespace quillmox::base
