#pragma once
// UTF-8 validation with positioned errors, and lossy decoding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmox::base {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3); empty when the text ends inside a character.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from
  // index {}".
  std::string text() const;
  Error to_error() const { return Error(text()); }
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Validates `bytes`; the first fault, if any.
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) noexcept;
std::optional<Utf8Error> check_utf8(std::string_view text) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept { return !check_utf8(text).has_value(); }

// Decodes with one U+FFFD for each maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends the UTF-8 encoding of a scalar value (no check of the range).
void append_utf8(std::string& out, char32_t code_point);

// Decodes one scalar value at `pos` of valid UTF-8, advancing `pos`.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos) noexcept;

}  // namespace quillmox::base
