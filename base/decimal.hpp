#pragma once
// A whole text read as one decimal number: exactly what std::from_chars takes for T (so a '-' only
// for a signed T), optionally after one '+' (and then no '-'), with nothing before or after and
// nothing out of range.
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace quillmox::base {

enum class LeadingPlus { kRefused, kAllowed };

template <std::integral T>
std::optional<T> parse_decimal(std::string_view text,
                               LeadingPlus plus = LeadingPlus::kRefused) noexcept {
  if (plus == LeadingPlus::kAllowed && text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  const char* const end = text.data() + text.size();
  T value{};
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace quillmox::base
