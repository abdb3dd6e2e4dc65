#pragma once
// 32-bit FNV-1: multiply by the prime, then xor the byte (not FNV-1a).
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

}  // namespace quillmox::base
