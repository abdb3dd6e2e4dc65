#pragma once
// SHA-256 of a byte string, through OpenSSL, for the project id and the status fingerprint.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmox::workspace {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The first `count` bytes of `digest` as lowercase hex digits, two per byte.
std::string lower_hex(const Sha256Digest& digest, std::size_t count = 32);

}  // namespace quillmox::workspace
