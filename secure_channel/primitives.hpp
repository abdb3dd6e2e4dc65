#pragma once
// The cryptographic primitives of the secure channel, on OpenSSL 3 EVP: SHA-256, HMAC-SHA-256,
// X25519 and AEAD_CHACHA20_POLY1305. Pure functions, safe on any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillmox::secure_channel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kTagSize = 16;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest sha256(ByteView data);
// RFC 2104 with SHA-256; keys longer than the 64-byte block are hashed first.
Digest hmac_sha256(ByteView key, ByteView message);
// RFC 5869 with SHA-256, written as its HMACs: PRK = HMAC(salt, ikm); the first output block
// is HMAC(PRK, info || 0x01), all that a 32-byte key needs.
Digest hkdf_extract(ByteView salt, ByteView input_key_material);
Digest hkdf_expand_first_block(const Digest& prk, ByteView info);

// The public key of a private key (the scalar is clamped as RFC 7748 prescribes).
base::Result<Key32> x25519_public_key(const Key32& private_key);
// The shared secret; fails where OpenSSL refuses the peer key (an all-zero result among them).
base::Result<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public_key);

// Largest plaintext of one ChaCha20 key and nonce: 2^32 - 1 blocks of 64 bytes.
inline constexpr std::uint64_t kMaxAeadPlaintext = 274877906880ULL;

// Ciphertext followed by the 16-byte tag; no value when the plaintext is too long or EVP fails.
std::optional<Bytes> aead_seal(const Key32& key, const Nonce& nonce, ByteView aad,
                               ByteView plaintext);
// Checks the tag over the AAD and the ciphertext before decrypting anything; no value when
// the input is shorter than the tag, too long, or the tag does not match.
std::optional<Bytes> aead_open(const Key32& key, const Nonce& nonce, ByteView aad, ByteView sealed);

// Compares all bytes whatever the first difference.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace quillmox::secure_channel
