#pragma once
// Strict Base64 (RFC 4648): only the canonical form of an alphabet decodes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillmox::base {

struct Base64Alphabet {
  std::string_view symbols;  // 64 characters
  bool padded;               // "=" padding to a multiple of four characters
};

inline constexpr Base64Alphabet kBase64Standard{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
inline constexpr Base64Alphabet kBase64UrlUnpadded{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false};

std::size_t base64_encoded_length(std::size_t bytes, const Base64Alphabet& alphabet);

void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes,
                          const Base64Alphabet& alphabet = kBase64Standard);
std::string base64_encode(std::span<const std::uint8_t> bytes,
                          const Base64Alphabet& alphabet = kBase64Standard);
inline std::string base64_encode(std::string_view bytes,
                                 const Base64Alphabet& alphabet = kBase64Standard) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       alphabet);
}

// Refuses anything but what `base64_encode` writes: symbols outside the alphabet, a wrong length,
// padding anywhere but the end (or at all when unpadded), and spare bits that are not zero.
// Errors name the offending symbol and its offset where there is one.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                const Base64Alphabet& alphabet = kBase64Standard);

}  // namespace quillmox::base
