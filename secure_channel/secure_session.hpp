#pragma once
// The long-lived secret state of one relay session, the proofs of the join frames, the check of
// the app's join, the session-key derivation and the sealing of single payloads.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "secure_channel/primitives.hpp"
#include "secure_channel/wire_enums.hpp"

namespace quillmox::secure_channel {

// Made once per relay session and shared by reference; only the salt sits behind a lock.
class SecureSession {
 public:
  SecureSession(std::string room_id, Bytes token, const Key32& cli_private_key,
                const Key32& cli_public_key, const Key32& connection_salt);
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;

  const std::string& room_id() const { return room_id_; }
  const Bytes& token() const { return token_; }
  const Key32& cli_private_key() const { return cli_private_key_; }
  const Key32& cli_public_key() const { return cli_public_key_; }

 private:
  friend Key32 current_connection_salt(const SecureSession& session);

  std::string room_id_;
  Bytes token_;
  Key32 cli_private_key_;
  Key32 cli_public_key_;
  mutable std::mutex salt_mutex_;
  Key32 connection_salt_;
};

// A copy of the session's salt, taken under its lock.
Key32 current_connection_salt(const SecureSession& session);

// The keys of one app join: index 0 `cli_to_app`, index 1 `app_to_cli`.
struct SessionKeys {
  std::array<Key32, 2> keys{};

  const Key32& for_direction(Direction direction) const { return keys[direction_index(direction)]; }
  friend bool operator==(const SessionKeys&, const SessionKeys&) = default;
};

enum class CryptoError : std::uint8_t { kInvalidKeyMaterial, kEncryptionFailed, kDecryptionFailed };
std::string_view crypto_error_text(CryptoError error);
inline base::Error to_error(CryptoError error) {
  return base::Error(std::string(crypto_error_text(error)));
}

Digest sha256_digest(ByteView data);

Digest relay_admission_proof(ByteView token, std::string_view room_id);
Digest pairing_token_proof(ByteView token, std::string_view room_id, Role role,
                           const Key32& device_public_key, const Key32& connection_salt);
bool verify_pairing_token_proof(ByteView token, std::string_view room_id, Role role,
                                const Key32& device_public_key, const Key32& connection_salt,
                                const Key32& received_proof);

// HKDF-SHA-256 written out as its HMACs. Fails with "invalid app public key" where X25519 refuses
// the app key (a small-order key giving an all-zero secret among them).
base::Result<SessionKeys> derive_session_keys(std::string_view room_id,
                                              const Key32& cli_private_key,
                                              const Key32& app_public_key,
                                              const Key32& cli_public_key,
                                              const Digest& token_digest, const Key32& cli_salt,
                                              const Key32& app_salt);

Bytes secure_frame_aad(std::string_view room_id, Direction direction, std::uint64_t seq,
                       std::string_view kind);
Nonce secure_frame_nonce(Direction direction, std::uint64_t seq);

base::Result<Bytes, CryptoError> seal_payload(const SessionKeys& keys, Direction direction,
                                              std::string_view room_id, std::uint64_t seq,
                                              std::string_view kind, ByteView plaintext);
base::Result<Bytes, CryptoError> open_payload(const SessionKeys& keys, Direction direction,
                                              std::string_view room_id, std::uint64_t seq,
                                              std::string_view kind, ByteView sealed);

// The fields of a `peer_joined` frame that the join check reads.
struct PeerJoin {
  Role role = Role::kApp;
  Key32 device_pubkey{};
  std::optional<Key32> pairing_token_proof;
  std::optional<Key32> connection_salt;
};

// Checks one app join in order (role, proof present, salt present, proof valid) and derives
// its keys. Nothing is stored; a refused join is an error value.
base::Result<SessionKeys> accept_app_peer_join(const SecureSession& session, const PeerJoin& join);

}  // namespace quillmox::secure_channel
