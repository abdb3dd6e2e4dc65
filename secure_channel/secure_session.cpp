/*
 * Defines the exact bytes that both peers must hash, authenticate and derive keys from. A join is
 * checked by recomputing its token proof; the X25519 secret and a transcript of both public keys,
 * the token digest and both salts then give one key per direction. Those keys seal and open
 * payloads, with nonce and AAD rebuilt from the frame's fields. Changing the order, width or label
 * of a field breaks agreement with the other side. The session is only read here, and its salt is
 * read under a lock.
 */
#include "secure_channel/secure_session.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "secure_channel/constants.hpp"

namespace quillmox::secure_channel {
namespace {

// Builds the hashed messages field by field, in wire order.
class MessageBuilder {
 public:
  MessageBuilder& text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  MessageBuilder& bytes(ByteView b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  MessageBuilder& be32(std::uint32_t n) { return big_endian(n, 4); }
  MessageBuilder& be64(std::uint64_t n) { return big_endian(n, 8); }
  // be32 length prefix, then the text.
  MessageBuilder& sized_text(std::string_view s) {
    // The prefix keeps field borders unambiguous: without it "ab" then "c" would hash the same as
    // "a" then "bc".
    return be32(static_cast<std::uint32_t>(s.size())).text(s);
  }
  const Bytes& get() const { return bytes_; }

 private:
  // Writes the low `width` bytes of `n`, most significant first; `width` may be at most 8, the
  // buffer size. With width 4, 258 becomes 00 00 01 02.
  MessageBuilder& big_endian(std::uint64_t n, int width) {
    std::uint8_t buffer[8];
    for (int i = 0; i < width; ++i)
      buffer[i] = static_cast<std::uint8_t>(n >> (8 * (width - 1 - i)));
    bytes_.insert(bytes_.end(), buffer, buffer + width);
    return *this;
  }
  Bytes bytes_;
};

}  // namespace

// The two CLI keys must belong together: the private one enters the key agreement and the public
// one the transcript, so a mismatched pair would give keys the app cannot derive.
SecureSession::SecureSession(std::string room_id, Bytes token, const Key32& cli_private_key,
                             const Key32& cli_public_key, const Key32& connection_salt)
    : room_id_(std::move(room_id)),
      token_(std::move(token)),
      cli_private_key_(cli_private_key),
      cli_public_key_(cli_public_key),
      connection_salt_(connection_salt) {}

// Returns by value, so the copy is complete before the lock is released and callers hold no
// reference into guarded state.
Key32 current_connection_salt(const SecureSession& session) {
  std::lock_guard lock(session.salt_mutex_);
  return session.connection_salt_;
}

std::string_view crypto_error_text(CryptoError error) {
  switch (error) {
    case CryptoError::kInvalidKeyMaterial: return "invalid key material";
    case CryptoError::kEncryptionFailed: return "encryption failed";
    // Leaves the switch for the shared return below, which also covers a value outside the enum.
    case CryptoError::kDecryptionFailed: break;
  }
  return "decryption failed";
}

Digest sha256_digest(ByteView data) { return sha256(data); }

// Uses the same token as HMAC key as the pairing proof does, but puts a label of its own before
// the room id, where the pairing message goes straight to the room's length prefix.
Digest relay_admission_proof(ByteView token, std::string_view room_id) {
  MessageBuilder message;
  message.text(kProtocolLabel).text(kAdmissionLabel).sized_text(room_id);
  return hmac_sha256(token, message.get());
}

// Binds the device key and the connection salt to the token, so a proof made for one key, salt,
// role or room does not verify for another. The two 32-byte arrays have a fixed size and need no
// length prefix.
Digest pairing_token_proof(ByteView token, std::string_view room_id, Role role,
                           const Key32& device_public_key, const Key32& connection_salt) {
  MessageBuilder message;
  message.text(kProtocolLabel)
      .sized_text(room_id)
      .text(role_text(role))
      .bytes(ByteView(device_public_key))
      .bytes(ByteView(connection_salt));
  return hmac_sha256(token, message.get());
}

bool verify_pairing_token_proof(ByteView token, std::string_view room_id, Role role,
                                const Key32& device_public_key, const Key32& connection_salt,
                                const Key32& received_proof) {
  // The proof is recomputed from the claimed values and compared in constant time, so timing does
  // not reveal how many leading bytes matched.
  const Digest expected =
      pairing_token_proof(token, room_id, role, device_public_key, connection_salt);
  return constant_time_equal(ByteView(expected), ByteView(received_proof));
}

base::Result<SessionKeys> derive_session_keys(std::string_view room_id,
                                              const Key32& cli_private_key,
                                              const Key32& app_public_key,
                                              const Key32& cli_public_key,
                                              const Digest& token_digest, const Key32& cli_salt,
                                              const Key32& app_salt) {
  auto shared = x25519_shared(cli_private_key, app_public_key);
  if (!shared) return base::fail("invalid app public key");
  // CLI values come before app values in both pairs, whichever side does the computing; each peer
  // must keep this order to reach the same salt.
  MessageBuilder transcript;
  transcript.text(kProtocolLabel)
      .sized_text(room_id)
      .bytes(ByteView(cli_public_key))
      .bytes(ByteView(app_public_key))
      .bytes(ByteView(token_digest))
      .text(kConnectionSaltLabel)
      .bytes(ByteView(cli_salt))
      .bytes(ByteView(app_salt));
  // The transcript is the HKDF salt; each direction's label is the info of its own key.
  Digest prk = hkdf_extract(transcript.get(), ByteView(*shared));
  // The raw secret is not needed once the extract step has run, so it is wiped before the keys are
  // expanded.
  OPENSSL_cleanse(shared->data(), shared->size());
  SessionKeys keys;
  // `Digest` and `Key32` are the same array type, so the 32-byte block is stored as the key
  // directly.
  keys.keys[direction_index(Direction::kCliToApp)] =
      hkdf_expand_first_block(prk, as_bytes(kCliToAppKeyLabel));
  keys.keys[direction_index(Direction::kAppToCli)] =
      hkdf_expand_first_block(prk, as_bytes(kAppToCliKeyLabel));
  // Must stay after both expansions, since each of them reads the PRK.
  OPENSSL_cleanse(prk.data(), prk.size());
  return keys;
}

// These fields are authenticated but not encrypted. Opening with another room, direction, sequence
// number or kind gives a different tag and fails, which is what makes trying kinds one by one
// possible.
Bytes secure_frame_aad(std::string_view room_id, Direction direction, std::uint64_t seq,
                       std::string_view kind) {
  MessageBuilder aad;
  aad.text(kProtocolLabel)
      .sized_text(room_id)
      .text(direction_text(direction))
      .be64(seq)
      .sized_text(kind);
  return aad.get();
}

Nonce secure_frame_nonce(Direction direction, std::uint64_t seq) {
  const std::string_view tag =
      direction == Direction::kCliToApp ? kCliToAppNonceTag : kAppToCliNonceTag;
  Nonce nonce{};
  std::copy(tag.begin(), tag.end(), nonce.begin());
  // The sequence number fills bytes 4 to 11 big-endian, behind the direction tag, and would
  // overwrite any tag byte past the fourth. Sequence 258 ends the nonce with 01 02.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return nonce;
}

// The nonce depends only on direction and sequence number, so the caller must not reuse a number
// for a direction under the same keys: two messages would then share one keystream.
base::Result<Bytes, CryptoError> seal_payload(const SessionKeys& keys, Direction direction,
                                              std::string_view room_id, std::uint64_t seq,
                                              std::string_view kind, ByteView plaintext) {
  auto sealed = aead_seal(keys.for_direction(direction), secure_frame_nonce(direction, seq),
                          secure_frame_aad(room_id, direction, seq, kind), plaintext);
  if (!sealed) return tl::unexpected(CryptoError::kEncryptionFailed);
  return std::move(*sealed);
}

// Every argument must equal the one used for sealing. A short input, a wrong key and a wrong kind
// all give the same error, so the result does not tell which one differed.
base::Result<Bytes, CryptoError> open_payload(const SessionKeys& keys, Direction direction,
                                              std::string_view room_id, std::uint64_t seq,
                                              std::string_view kind, ByteView sealed) {
  auto opened = aead_open(keys.for_direction(direction), secure_frame_nonce(direction, seq),
                          secure_frame_aad(room_id, direction, seq, kind), sealed);
  if (!opened) return tl::unexpected(CryptoError::kDecryptionFailed);
  return std::move(*opened);
}

base::Result<SessionKeys> accept_app_peer_join(const SecureSession& session, const PeerJoin& join) {
  if (join.role != Role::kApp) {
    return base::fail("expected app peer, got " + std::string(role_display(join.role)));
  }
  // This test and the next must precede the proof check, which dereferences both optionals.
  if (!join.pairing_token_proof) return base::fail("missing pairing token proof");
  if (!join.connection_salt) {
    return base::fail(
        "missing connection salt: the peer's join carried a pairing proof but no per-connection "
        "salt, which "
        "protocol v3 requires. This usually means quillmox-relay (or the app) is older than the "
        "per-connection-salt change and silently strips the connection_salt field. Rebuild and "
        "restart "
        "quillmox-relay, and make sure the app is a v3 build, then retry.");
  }
  // The role is passed as a constant, already established above. The proof covers the device key
  // from the join, so that key enters the key agreement only after a token holder has vouched for
  // it.
  if (!verify_pairing_token_proof(session.token(), session.room_id(), Role::kApp,
                                  join.device_pubkey, *join.connection_salt,
                                  *join.pairing_token_proof)) {
    return base::fail("invalid pairing token proof");
  }
  // The session's own salt goes first and the app's second. Both have the same type, so swapping
  // them would compile and give keys that do not match the app's.
  return derive_session_keys(session.room_id(), session.cli_private_key(), join.device_pubkey,
                             session.cli_public_key(), sha256_digest(session.token()),
                             current_connection_salt(session), *join.connection_salt);
}

}  // namespace quillmox::secure_channel
