/*
 * Runs hashing, MACs, X25519 key agreement and ChaCha20-Poly1305 on OpenSSL contexts that are
 * created per call and freed by owning pointers. Sealing uses the combined OpenSSL cipher, while
 * opening rebuilds the same construction from plain ChaCha20 and Poly1305 so that it can check the
 * tag before decrypting. The two paths must therefore agree on the one-time key, the padding and
 * the length block, or sealed data would no longer open. The state kept between calls is the set
 * of fetched algorithm objects.
 */
#include "secure_channel/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace quillmox::secure_channel {
namespace {

// One deleter with an overload per OpenSSL type; the pointer type picks the matching free
// function, so early returns release their contexts.
struct EvpDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
template <class T>
using EvpPtr = std::unique_ptr<T, EvpDeleter>;

// Algorithms are fetched once: an implicit fetch on every call costs more than a small MAC.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when threads race, and the fetched object is
  // kept for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_MAC* poly1305_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}
const EVP_CIPHER* chacha20_cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}
const EVP_CIPHER* chacha20_poly1305_cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// EVP lengths are int: long inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool mac_update(EVP_MAC_CTX* ctx, ByteView data) {
  for (std::size_t off = 0; off < data.size(); off += kSlice) {
    // The last slice is whatever remains; empty data skips the loop and counts as success.
    const std::size_t n = std::min(kSlice, data.size() - off);
    if (EVP_MAC_update(ctx, data.data() + off, n) != 1) return false;
  }
  return true;
}

// Feeds the input in order through one context, so the keystream carries on across slices. A null
// `out` marks the input as AAD; otherwise `out` must have room for `in.size()` bytes.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  for (std::size_t off = 0; off < in.size(); off += kSlice) {
    // 2^30 fits in an int, so the cast cannot overflow. An input of 2.5 GiB goes through as 1, 1
    // and 0.5 GiB.
    const int n = static_cast<int>(std::min(kSlice, in.size() - off));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out ? out + off : nullptr, &written, in.data() + off, n) != 1) {
      return false;
    }
    if (out && written != n) return false;  // AAD updates (no output) report no fixed length
  }
  return true;
}

// ChaCha20 IV as OpenSSL takes it: the 32-bit block counter little-endian, then the nonce.
std::array<std::uint8_t, 16> chacha20_iv(std::uint32_t counter, const Nonce& nonce) {
  std::array<std::uint8_t, 16> iv{};
  // Counter 1 becomes the bytes 01 00 00 00.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  return iv;
}

// XOR with the keystream is its own inverse, so this one function serves for decryption as well,
// although it initialises for encryption. `counter` selects the first 64-byte keystream block.
bool chacha20_xor(const Key32& key, const Nonce& nonce, std::uint32_t counter, ByteView in,
                  std::uint8_t* out) {
  EvpPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  const auto iv = chacha20_iv(counter, nonce);
  return ctx &&
         EVP_EncryptInit_ex2(ctx.get(), chacha20_cipher(), key.data(), iv.data(), nullptr) == 1 &&
         cipher_update(ctx.get(), out, in);
}

// The RFC 8439 tag: Poly1305 keyed by ChaCha20 block 0 over AAD, ciphertext and their lengths.
std::optional<std::array<std::uint8_t, kTagSize>> poly1305_tag(const Key32& key, const Nonce& nonce,
                                                               ByteView aad, ByteView ciphertext) {
  // Serves twice: encrypting 32 zero bytes yields the raw keystream for the one-time key, and the
  // same zeros supply the padding.
  static constexpr std::uint8_t kZeros[32] = {};
  Key32 one_time_key{};
  if (!chacha20_xor(key, nonce, 0, ByteView(kZeros), one_time_key.data())) return std::nullopt;
  EvpPtr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(poly1305_mac()));
  bool ok = ctx && EVP_MAC_init(ctx.get(), one_time_key.data(), one_time_key.size(), nullptr) == 1;
  // The MAC context has taken the key by now, so the local copy is wiped before any later step can
  // return.
  OPENSSL_cleanse(one_time_key.data(), one_time_key.size());
  auto pad16 = [&](std::size_t length) {
    // The outer modulo turns a full 16 into 0: length 20 gives 12 bytes of padding, length 32
    // gives none.
    const std::size_t pad = (16 - length % 16) % 16;
    return pad == 0 || EVP_MAC_update(ctx.get(), kZeros, pad) == 1;
  };
  std::array<std::uint8_t, 16> lengths{};
  for (int i = 0; i < 8; ++i) {
    // Both lengths are 64-bit little-endian, AAD first: 20 bytes of AAD starts the block with 14
    // 00 in hex.
    lengths[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(aad.size()) >> (8 * i));
    lengths[8 + i] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(ciphertext.size()) >> (8 * i));
  }
  // The order is part of the tag definition. Short-circuiting also keeps a null or uninitialised
  // context away from the later calls.
  ok = ok && mac_update(ctx.get(), aad) && pad16(aad.size()) && mac_update(ctx.get(), ciphertext) &&
       pad16(ciphertext.size()) && EVP_MAC_update(ctx.get(), lengths.data(), lengths.size()) == 1;
  std::array<std::uint8_t, kTagSize> tag{};
  std::size_t tag_len = 0;
  if (!ok || EVP_MAC_final(ctx.get(), tag.data(), &tag_len, tag.size()) != 1 ||
      tag_len != kTagSize) {
    return std::nullopt;
  }
  return tag;
}

EvpPtr<EVP_PKEY> x25519_private(const Key32& private_key) {
  return EvpPtr<EVP_PKEY>(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                                       private_key.size()));
}

}  // namespace

Digest sha256(ByteView data) {
  Digest out{};
  EvpPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  // Failure here means OpenSSL is unusable; the all-zero digest then matches no proof.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    out.fill(0);
  }
  return out;
}

Digest hmac_sha256(ByteView key, ByteView message) {
  Digest out{};
  EvpPtr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(hmac_mac()));
  // A writable array, because the OpenSSL parameter constructor takes a non-const pointer; the
  // size 0 passed with it means the string length is measured.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty view may hold a null pointer, which EVP_MAC_init reads as "no key given" and not as a
  // key of length zero. This dummy byte gives it a valid address; its value is not used, as the
  // length stays 0.
  static constexpr std::uint8_t kNoKey = 0;
  std::size_t len = 0;
  if (!ctx ||
      EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1 ||
      !mac_update(ctx.get(), message) ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
    out.fill(0);
  }
  return out;
}

// The salt is the HMAC key and the input key material is the message. Both are views of the same
// type, so swapped arguments would compile and silently give other keys.
Digest hkdf_extract(ByteView salt, ByteView input_key_material) {
  return hmac_sha256(salt, input_key_material);
}

Digest hkdf_expand_first_block(const Digest& prk, ByteView info) {
  Bytes message(info.begin(), info.end());
  message.push_back(0x01);
  return hmac_sha256(ByteView(prk), message);
}

base::Result<Key32> x25519_public_key(const Key32& private_key) {
  auto pkey = x25519_private(private_key);
  Key32 out{};
  // Passed in as the buffer capacity and overwritten with the length produced, hence the check
  // afterwards.
  std::size_t len = out.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 ||
      len != out.size()) {
    return base::fail("failed to compute the X25519 public key");
  }
  return out;
}

// Both keys are loaded before a derivation context is made, and every failure gives the same
// message.
base::Result<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public_key) {
  auto own = x25519_private(private_key);
  EvpPtr<EVP_PKEY> peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!own || !peer) return base::fail("X25519 key agreement failed");
  EvpPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return base::fail("X25519 key agreement failed");
  }
  return out;
}

std::optional<Bytes> aead_seal(const Key32& key, const Nonce& nonce, ByteView aad,
                               ByteView plaintext) {
  // Encryption starts at block counter 1, so the largest plaintext ends on counter 2^32 - 1, just
  // before the counter would wrap and reuse keystream.
  if (plaintext.size() > kMaxAeadPlaintext) return std::nullopt;
  EvpPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagSize);
  int final_len = 0;
  // The steps must run in this order: AAD before plaintext, and the tag is available only after
  // the final call. That call adds no bytes for a stream cipher, so its output pointer can sit
  // where the tag is then written.
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), chacha20_poly1305_cipher(), key.data(), nonce.data(),
                          nullptr) != 1 ||
      !cipher_update(ctx.get(), nullptr, aad) || !cipher_update(ctx.get(), out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 ||
      final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> aead_open(const Key32& key, const Nonce& nonce, ByteView aad,
                               ByteView sealed) {
  // The first test guards the subtraction in the second, which would wrap around for an input
  // shorter than a tag. Exactly 16 bytes is valid and opens to an empty plaintext.
  if (sealed.size() < kTagSize || sealed.size() - kTagSize > kMaxAeadPlaintext) return std::nullopt;
  const ByteView ciphertext = sealed.first(sealed.size() - kTagSize);
  const ByteView received_tag = sealed.last(kTagSize);
  // Tag first: a wrong key, kind or sequence costs one Poly1305 pass and no decryption.
  const auto expected_tag = poly1305_tag(key, nonce, aad, ciphertext);
  if (!expected_tag || !constant_time_equal(ByteView(*expected_tag), received_tag))
    return std::nullopt;
  Bytes plaintext(ciphertext.size());
  // Block 0 was spent on the Poly1305 key, so the message keystream starts at block 1.
  if (!chacha20_xor(key, nonce, 1, ciphertext, plaintext.data())) return std::nullopt;
  return plaintext;
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Unequal sizes return at once, which also keeps the comparison from reading past the shorter
  // view.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmox::secure_channel
