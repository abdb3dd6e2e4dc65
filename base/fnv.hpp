#pragma once
// FNV hashes with the published offset bases and primes: 32-bit FNV-1 (multiply, then xor) for
// the recent-session file names, and 64-bit FNV-1a (xor, then multiply), fed piece by piece.
#include <cstdint>
#include <string_view>

namespace quillmox::base {

constexpr std::uint32_t fnv1_32(std::string_view bytes) noexcept {
  std::uint32_t hash = 0x811c9dc5u;
  for (char c : bytes) {
    hash *= 16777619u;
    hash ^= static_cast<unsigned char>(c);
  }
  return hash;
}

class Fnv1a64 {
 public:
  constexpr void add(std::string_view bytes) noexcept {
    for (char c : bytes) add_byte(static_cast<unsigned char>(c));
  }
  // The value's eight bytes, least significant first.
  constexpr void add_u64(std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) add_byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  constexpr void add_byte(std::uint8_t byte) noexcept {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ull;
  }
  constexpr std::uint64_t value() const noexcept { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

constexpr std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  Fnv1a64 hash;
  hash.add(bytes);
  return hash.value();
}

}  // namespace quillmox::base
