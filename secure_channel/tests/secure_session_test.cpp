// Proofs, key derivation, AAD, nonce, payload sealing and the app-join check.
#include <gtest/gtest.h>

#include "secure_channel/constants.hpp"
#include "secure_channel/secure_session.hpp"
#include "secure_channel/tests/hex.hpp"

namespace quillmox::secure_channel {
namespace {

using testing::counting;
using testing::text_bytes;
using testing::to_hex;

// Counts up from `first` and wraps past 0xff, so `key_of(0x20)` holds 0x20 to 0x3f. The fixture's
// starting values lie 0x20 apart, so its private keys and salts share no byte and mixing two of
// them up changes the result.
Key32 key_of(std::uint8_t first) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// A CLI and an app side with fixed keys, token and salts.
struct Fixture {
  // Sixteen characters, hence the length bytes `{0, 0, 0, 16}` in the messages the tests build by
  // hand.
  std::string room = "AAECAwQFBgcICQoL";
  Bytes token = counting(0x10, 16);
  Key32 cli_private = key_of(0x20);
  // Members are initialised in declaration order, so each private key has to stay above the public
  // key computed from it.
  Key32 cli_public = *x25519_public_key(cli_private);
  Key32 app_private = key_of(0x40);
  Key32 app_public = *x25519_public_key(app_private);
  Key32 cli_salt = key_of(0x60);
  Key32 app_salt = key_of(0x80);

  // Takes the CLI's own values only; the app reaches the session through a PeerJoin. The result is
  // constructed directly in the caller's variable, so the session need not be copied or moved.
  SecureSession session() const {
    return SecureSession(room, token, cli_private, cli_public, cli_salt);
  }

  // The proof covers the public key and the salt set here. A test that alters either field
  // afterwards ends up with a stale proof, unless it computes a new one as the all-zero key case
  // does.
  PeerJoin valid_join() const {
    PeerJoin join;
    join.role = Role::kApp;
    join.device_pubkey = app_public;
    join.pairing_token_proof = pairing_token_proof(token, room, Role::kApp, app_public, app_salt);
    join.connection_salt = app_salt;
    return join;
  }

  // Derives from the CLI's side: its private key, then the app's public key, then its own. The
  // token goes in as its SHA-256 digest, not as raw bytes.
  SessionKeys keys() const {
    return *derive_session_keys(room, cli_private, app_public, cli_public, sha256_digest(token),
                                cli_salt, app_salt);
  }
};

TEST(Proofs, MessagesAreLabelLengthPrefixedRoomAndFields) {
  const Fixture f;
  Bytes admission = text_bytes(kProtocolLabel);
  admission.insert(admission.end(), kAdmissionLabel.begin(), kAdmissionLabel.end());
  // The room length as four big-endian bytes. The token, not part of the message, is the HMAC key.
  admission.insert(admission.end(), {0, 0, 0, 16});
  admission.insert(admission.end(), f.room.begin(), f.room.end());
  EXPECT_EQ(relay_admission_proof(f.token, f.room), hmac_sha256(f.token, admission));

  Bytes token_message = text_bytes(kProtocolLabel);
  token_message.insert(token_message.end(), {0, 0, 0, 16});
  token_message.insert(token_message.end(), f.room.begin(), f.room.end());
  // The role is three bare ASCII bytes, and the key and salt after it are 32 bytes each. With
  // those widths fixed, only the room needs a length prefix.
  token_message.insert(token_message.end(), {'c', 'l', 'i'});
  token_message.insert(token_message.end(), f.cli_public.begin(), f.cli_public.end());
  token_message.insert(token_message.end(), f.cli_salt.begin(), f.cli_salt.end());
  EXPECT_EQ(pairing_token_proof(f.token, f.room, Role::kCli, f.cli_public, f.cli_salt),
            hmac_sha256(f.token, token_message));
}

TEST(Proofs, EmptyRoomHasZeroLengthPrefixOnly) {
  const Fixture f;
  Bytes admission = text_bytes(kProtocolLabel);
  admission.insert(admission.end(), kAdmissionLabel.begin(), kAdmissionLabel.end());
  admission.insert(admission.end(), {0, 0, 0, 0});
  EXPECT_EQ(relay_admission_proof(f.token, ""), hmac_sha256(f.token, admission));
  const Bytes aad = secure_frame_aad("", Direction::kCliToApp, 1, "heartbeat");
  // The 9 is the length of "heartbeat". The 37 is everything but room and kind: an 11-byte label,
  // 4 bytes of room length, 10 of direction, 8 of sequence and 4 of kind length.
  EXPECT_EQ(aad.size(), 0 + 9 + 37u);
  // The room length sits right after the 11-byte label and is still written when the room is
  // empty.
  EXPECT_EQ(to_hex(ByteView(aad).subspan(11, 4)), "00000000");
}

TEST(Proofs, VerifyChecksEveryInput) {
  const Fixture f;
  const Key32 proof = pairing_token_proof(f.token, f.room, Role::kApp, f.app_public, f.app_salt);
  EXPECT_TRUE(
      verify_pairing_token_proof(f.token, f.room, Role::kApp, f.app_public, f.app_salt, proof));
  // Changing the very last byte catches a comparison that stops before the end of the 32 bytes.
  Key32 last_byte_changed = proof;
  last_byte_changed[31] ^= 1;
  EXPECT_FALSE(verify_pairing_token_proof(f.token, f.room, Role::kApp, f.app_public, f.app_salt,
                                          last_byte_changed));
  EXPECT_FALSE(
      verify_pairing_token_proof(f.token, f.room, Role::kCli, f.app_public, f.app_salt, proof));
  // The longer room changes the hashed length from 16 to 17 as well as the room bytes.
  EXPECT_FALSE(verify_pairing_token_proof(f.token, f.room + "x", Role::kApp, f.app_public,
                                          f.app_salt, proof));
  EXPECT_FALSE(
      verify_pairing_token_proof(f.token, f.room, Role::kApp, f.app_public, f.cli_salt, proof));
}

// Rebuilds HKDF-SHA256 from plain HMAC calls: the transcript is the extract salt and the shared
// secret the input key material. One expand block gives 32 bytes, exactly one key, so no second
// round is needed.
TEST(DeriveSessionKeys, IsTheHkdfOfTheTranscript) {
  const Fixture f;
  Bytes transcript = text_bytes(kProtocolLabel);
  transcript.insert(transcript.end(), {0, 0, 0, 16});
  transcript.insert(transcript.end(), f.room.begin(), f.room.end());
  // The CLI's public key comes first whichever side computes, and so does its salt further down.
  // Both ends must hash the same order or their keys differ.
  for (const auto* part : {&f.cli_public, &f.app_public})
    transcript.insert(transcript.end(), part->begin(), part->end());
  const Digest token_digest = sha256(f.token);
  transcript.insert(transcript.end(), token_digest.begin(), token_digest.end());
  transcript.insert(transcript.end(), kConnectionSaltLabel.begin(), kConnectionSaltLabel.end());
  for (const auto* part : {&f.cli_salt, &f.app_salt})
    transcript.insert(transcript.end(), part->begin(), part->end());
  // Without the room: 11 label, 4 length, 64 public keys, 32 token digest, 27 salt label and 64
  // salts make 202.
  ASSERT_EQ(transcript.size(), f.room.size() + 202);

  // X25519 gives both sides the same secret, so starting from the app's private key also shows
  // that the two ends agree.
  const Key32 shared = *x25519_shared(f.app_private, f.cli_public);  // the app's view of the secret
  const Digest prk = hmac_sha256(transcript, shared);
  Bytes info_c2a = text_bytes(kCliToAppKeyLabel);
  // HKDF's block counter, which starts at 1 and follows the info text.
  info_c2a.push_back(1);
  Bytes info_a2c = text_bytes(kAppToCliKeyLabel);
  info_a2c.push_back(1);
  const SessionKeys keys = f.keys();
  EXPECT_EQ(keys.keys[0], hmac_sha256(prk, info_c2a));
  EXPECT_EQ(keys.keys[1], hmac_sha256(prk, info_a2c));
  EXPECT_NE(keys.keys[0], keys.keys[1]);
}

TEST(DeriveSessionKeys, SameInputsSameKeysSwapsDiffer) {
  const Fixture f;
  const Digest digest = sha256_digest(f.token);
  const SessionKeys keys = f.keys();
  EXPECT_EQ(keys, f.keys());
  auto salts_swapped = derive_session_keys(f.room, f.cli_private, f.app_public, f.cli_public,
                                           digest, f.app_salt, f.cli_salt);
  // The app computes with its own private key; swapping which public key comes first changes the
  // keys.
  auto keys_swapped = derive_session_keys(f.room, f.cli_private, f.cli_public, f.app_public, digest,
                                          f.cli_salt, f.app_salt);
  ASSERT_TRUE(salts_swapped && keys_swapped);
  EXPECT_NE(*salts_swapped, keys);
  // This call also passes the CLI's own public key as the peer key, so the shared secret changes
  // along with the transcript order.
  EXPECT_NE(*keys_swapped, keys);
}

TEST(DeriveSessionKeys, AllZeroSecretIsInvalidAppKey) {
  const Fixture f;
  // With this point X25519 yields an all-zero secret for every private key, so the result would
  // not depend on the CLI's key at all. Derivation has to refuse it instead of returning keys.
  const Key32 small_order{};  // u = 0
  auto keys = derive_session_keys(f.room, f.cli_private, small_order, f.cli_public,
                                  sha256_digest(f.token), f.cli_salt, f.app_salt);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().full_text(), "invalid app public key");
}

TEST(FrameAad, LayoutAndLength) {
  const Bytes aad =
      secure_frame_aad("room", Direction::kAppToCli, 0x0102030405060708ULL, "terminal_patch_v2");
  ASSERT_EQ(aad.size(), 4 + 17 + 37u);
  // The explicit lengths matter: built from a bare literal, these strings would end at their first
  // zero byte. The escapes are octal, so `\10` is 8 and `\21` is 17, the length of
  // "terminal_patch_v2".
  std::string expected = std::string(kProtocolLabel) + std::string("\0\0\0\4", 4) + "room" +
                         "app_to_cli" + std::string("\1\2\3\4\5\6\7\10", 8) +
                         std::string("\0\0\0\21", 4) + "terminal_patch_v2";
  EXPECT_EQ(std::string(aad.begin(), aad.end()), expected);
}

// Four tag bytes and eight sequence bytes fill the nonce, so within one direction two different
// sequence numbers cannot give the same nonce.
TEST(FrameNonce, TagThenBigEndianSequence) {
  const Nonce c2a = secure_frame_nonce(Direction::kCliToApp, 0x0102030405060708ULL);
  const Nonce a2c = secure_frame_nonce(Direction::kAppToCli, 1);
  EXPECT_EQ(std::string(c2a.begin(), c2a.begin() + 4), kCliToAppNonceTag);
  EXPECT_EQ(to_hex(ByteView(c2a).subspan(4)), "0102030405060708");
  EXPECT_EQ(std::string(a2c.begin(), a2c.begin() + 4), kAppToCliNonceTag);
  EXPECT_EQ(to_hex(ByteView(a2c).subspan(4)), "0000000000000001");
}

TEST(Payload, SealOpenAndEveryBoundInput) {
  const Fixture f;
  const SessionKeys keys = f.keys();
  auto empty = seal_payload(keys, Direction::kCliToApp, f.room, 3, "heartbeat", {});
  ASSERT_TRUE(empty);
  // Sealing adds a 16-byte authentication tag, so an empty payload still produces 16 bytes and
  // still has to authenticate when opened.
  EXPECT_EQ(empty->size(), 16u);
  auto opened = open_payload(keys, Direction::kCliToApp, f.room, 3, "heartbeat", *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  const Bytes plain = text_bytes("\x81\xa9process_exit");
  auto sealed = seal_payload(keys, Direction::kCliToApp, f.room, 3, "process_exit", plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  EXPECT_EQ(*open_payload(keys, Direction::kCliToApp, f.room, 3, "process_exit", *sealed), plain);
  struct Wrong {
    Direction direction;
    std::string room;
    std::uint64_t seq;
    std::string kind;
  };
  // Each row changes one argument of the `seal_payload` call above. Sequence and direction also
  // alter the nonce, while room and kind do not enter it, so those two rows rely on the AAD alone.
  const Wrong wrong[] = {
      {Direction::kCliToApp, f.room, 3, "heartbeat"},
      {Direction::kCliToApp, f.room, 4, "process_exit"},
      {Direction::kAppToCli, f.room, 3, "process_exit"},
      {Direction::kCliToApp, "other", 3, "process_exit"},
  };
  for (const auto& w : wrong) {
    auto result = open_payload(keys, w.direction, w.room, w.seq, w.kind, *sealed);
    ASSERT_FALSE(result);
    EXPECT_EQ(crypto_error_text(result.error()), "decryption failed");
  }
  // Input shorter than the tag has to be rejected before 16 is subtracted from its length, since
  // the unsigned result would wrap around.
  for (std::size_t n : {0u, 1u, 15u}) {
    auto result = open_payload(keys, Direction::kCliToApp, f.room, 3, "process_exit",
                               ByteView(*sealed).first(n));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CryptoError::kDecryptionFailed);
  }
}

TEST(CryptoErrors, DisplayTexts) {
  EXPECT_EQ(crypto_error_text(CryptoError::kInvalidKeyMaterial), "invalid key material");
  EXPECT_EQ(crypto_error_text(CryptoError::kEncryptionFailed), "encryption failed");
  EXPECT_EQ(crypto_error_text(CryptoError::kDecryptionFailed), "decryption failed");
}

constexpr std::string_view kMissingSaltText =
    "missing connection salt: the peer's join carried a pairing proof but no per-connection salt, "
    "which protocol "
    "v3 requires. This usually means quillmox-relay (or the app) is older than the "
    "per-connection-salt change and "
    "silently strips the connection_salt field. Rebuild and restart quillmox-relay, and make sure "
    "the app is a v3 "
    "build, then retry.";

// Each join pins a place in the order of checks: role, proof present, salt present, proof valid,
// then key derivation. Reordering them changes which error a join with several faults reports.
TEST(AcceptAppPeerJoin, OutcomesInOrder) {
  const Fixture f;
  const SecureSession session = f.session();
  struct Case {
    const char* name;
    PeerJoin join;
    std::string error;  // empty: the keys of the fixture
  };
  PeerJoin cli_role = f.valid_join();
  cli_role.role = Role::kCli;
  PeerJoin cli_role_no_proof = cli_role;  // the role is checked before anything else
  cli_role_no_proof.pairing_token_proof.reset();
  PeerJoin no_proof = f.valid_join();
  no_proof.pairing_token_proof.reset();
  // Both fields are cleared, so the expected text shows that a missing proof is reported ahead of
  // a missing salt.
  no_proof.connection_salt.reset();
  PeerJoin no_salt = f.valid_join();  // the proof is valid, the salt is gone
  no_salt.connection_salt.reset();
  PeerJoin last_byte = f.valid_join();
  (*last_byte.pairing_token_proof)[31] ^= 0x01;
  PeerJoin other_salt = f.valid_join();
  other_salt.connection_salt = f.cli_salt;
  PeerJoin zero_key = f.valid_join();
  zero_key.device_pubkey = Key32{};
  // Recomputed for the zero key so that the proof passes and the join gets as far as key
  // derivation, where it fails.
  zero_key.pairing_token_proof =
      pairing_token_proof(f.token, f.room, Role::kApp, Key32{}, f.app_salt);
  const Case cases[] = {
      {"valid", f.valid_join(), ""},
      {"cli role", cli_role, "expected app peer, got Cli"},
      {"cli role without proof", cli_role_no_proof, "expected app peer, got Cli"},
      {"no proof", no_proof, "missing pairing token proof"},
      {"no salt", no_salt, std::string(kMissingSaltText)},
      {"last proof byte", last_byte, "invalid pairing token proof"},
      {"salt not the one proven", other_salt, "invalid pairing token proof"},
      {"all-zero secret", zero_key, "invalid app public key"},
  };
  for (const auto& c : cases) {
    auto keys = accept_app_peer_join(session, c.join);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so `error()` is not called
      // on a successful result. A failed ASSERT leaves the whole test, skipping the remaining
      // cases.
      ASSERT_TRUE(keys) << c.name << ": " << keys.error().full_text();
      EXPECT_EQ(*keys, f.keys()) << c.name;
    } else {
      ASSERT_FALSE(keys) << c.name;
      EXPECT_EQ(keys.error().full_text(), c.error) << c.name;
    }
  }
}

TEST(AcceptAppPeerJoin, EmptyRoomStillAgrees) {
  Fixture f;
  // Has to come before `session()`, `valid_join()` and `keys()`, since each reads the room when it
  // is called.
  f.room = "";
  const SecureSession session = f.session();
  auto keys = accept_app_peer_join(session, f.valid_join());
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, f.keys());
}

TEST(SecureSession, SaltIsCopiedUnderItsLock) {
  const Fixture f;
  const SecureSession session = f.session();
  EXPECT_EQ(current_connection_salt(session), f.cli_salt);
  EXPECT_EQ(session.room_id(), f.room);
  EXPECT_EQ(session.token(), f.token);
}

}  // namespace
}  // namespace quillmox::secure_channel
