#pragma once
// Minisign public keys and signatures, verified with libsodium: Ed25519 over the BLAKE2b-512
// hash of the file (the prehashed "ED" form), and the global signature over the signature and
// its trusted comment. Own parsing of the two small text formats; the cryptography is the
// library's.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::desktop::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

using Blake2b512 = std::array<std::uint8_t, 64>;

// The key line of a public-key file (after its comment line), or the whole file.
base::Result<MinisignKey> parse_public_key(std::string_view file_text);
// The Base64 of a public-key file, as the application context keeps the updater's key.
base::Result<MinisignKey> parse_public_key_base64(std::string_view base64);
// A signature file: untrusted comment, signature line, trusted comment, global signature.
// Only the prehashed form is taken.
base::Result<MinisignSignature> parse_signature(std::string_view file_text);

// BLAKE2b-512 over data fed in pieces.
class Blake2bHasher {
 public:
  Blake2bHasher();
  void update(std::span<const std::uint8_t> bytes);
  Blake2b512 finish();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_{};
};

// Succeeds when the signature is the key's and so is its trusted comment (the global signature);
// the file itself is not needed for that.
base::Status verify_trusted_comment(const MinisignKey& key, const MinisignSignature& signature);
// Succeeds when `signature` is the key's over the file whose hash is `file_hash`, and its trusted
// comment is the key's too.
base::Status verify_signature(const MinisignKey& key, const MinisignSignature& signature,
                              const Blake2b512& file_hash);

}  // namespace quillmox::desktop::updater
