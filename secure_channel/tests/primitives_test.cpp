// The primitives against the published RFC test vectors.
#include <gtest/gtest.h>

#include "secure_channel/primitives.hpp"
#include "secure_channel/tests/hex.hpp"

namespace quillmox::secure_channel {
namespace {

using testing::counting;
using testing::from_hex;
using testing::hex_array;
using testing::repeated;
using testing::text_bytes;
using testing::to_hex;

struct HmacCase {
  const char* name;
  Bytes key;
  Bytes data;
  // Digests are compared as a prefix as long as this string: 32 digits in case 5, the full 64 in
  // the others.
  std::string expected;  // hex; case 5 is compared truncated to 128 bits
};

TEST(Hmac, Rfc4231Cases1To7) {
  const HmacCase cases[] = {
      {"1", repeated(0x0b, 20), text_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", counting(0x01, 25), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", repeated(0x0c, 20), text_bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6 (131-byte key)", repeated(0xaa, 131),
       text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7 (131-byte key)", repeated(0xaa, 131),
       text_bytes("This is a test using a larger than block-size key and a larger than block-size "
                  "data. The key "
                  "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const Digest mac = hmac_sha256(c.key, c.data);
    // Cutting the computed MAC to the expected length lets one loop serve both the full and the
    // truncated vectors.
    EXPECT_EQ(to_hex(mac).substr(0, c.expected.size()), c.expected) << "case " << c.name;
  }
}

TEST(Hmac, KeyLongerThanBlockIsItsDigest) {
  // The transcript key is always longer than 64 bytes; HMAC must key with its SHA-256.
  const Bytes long_key = counting(0, 202);
  const Digest hashed = sha256(long_key);
  EXPECT_EQ(hmac_sha256(long_key, text_bytes("m")), hmac_sha256(hashed, text_bytes("m")));
}

// The published output is longer than 32 bytes in each of these cases; only its first 32 bytes are
// kept, since one HMAC-SHA256 block is what the expand function returns.
struct HkdfCase {
  const char* name;
  Bytes ikm;
  Bytes salt;
  Bytes info;
  std::string prk;
  std::string okm_first32;
};

TEST(Hkdf, Rfc5869A1ToA3) {
  const HkdfCase cases[] = {
      {"A.1", repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {"A.2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {"A.3",
       repeated(0x0b, 22),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const auto& c : cases) {
    // The computed key feeds the expand step, as in real use, so a wrong extract makes both
    // expectations fail. A.3 has empty salt and info: an empty HMAC key is zero-padded to the
    // block size and so equals a salt of 32 zero bytes.
    const Digest prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk), c.prk) << c.name;
    EXPECT_EQ(to_hex(hkdf_expand_first_block(prk, c.info)), c.okm_first32) << c.name;
  }
}

TEST(Sha256, KnownDigests) {
  // Empty input must be accepted and has a digest of its own.
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(text_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(X25519, Rfc7748Section52Vectors) {
  struct Case {
    std::string scalar, u, out;
  };
  // The scalars are given unclamped: the first one starts with 0xa5, whose low three bits are not
  // clear, so clamping has to happen inside the function. The second u ends in 0x93, with the top
  // bit set, which X25519 must ignore.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // hex_array<32> throws if a vector is not exactly 32 bytes, so a typing slip is not mistaken
    // for a wrong result.
    auto out = x25519_shared(hex_array<32>(c.scalar), hex_array<32>(c.u));
    ASSERT_TRUE(out) << out.error().full_text();
    EXPECT_EQ(to_hex(*out), c.out);
  }
}

TEST(X25519, Rfc7748Section52Iterations) {
  // k = X25519(k, u), u = old k, starting with k = u = 9.
  Key32 k{};
  k[0] = 9;
  Key32 u = k;
  // Each round feeds on the one before, so a rare arithmetic slip that single vectors miss carries
  // through to the final value. The results after round 1 and round 1000 are both checked.
  for (int i = 1; i <= 1000; ++i) {
    auto next = x25519_shared(k, u);
    ASSERT_TRUE(next);
    // Must come before k is overwritten: the next u is the scalar just used, not the new result.
    u = k;
    k = *next;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748Section61DiffieHellman) {
  const auto alice_private =
      hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob_private =
      hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_public = x25519_public_key(alice_private);
  auto bob_public = x25519_public_key(bob_private);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(to_hex(*alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(*bob_public),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key. Both must reach the same
  // secret, or the two ends would derive different session keys.
  EXPECT_EQ(to_hex(*x25519_shared(alice_private, *bob_public)), shared);
  EXPECT_EQ(to_hex(*x25519_shared(bob_private, *alice_public)), shared);
}

TEST(X25519, AllZeroResultIsRefused) {
  const auto priv =
      hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // u = 0 and u = 1 are small-order points: the shared secret would be all zeros.
  Key32 zero{};
  Key32 one{};
  one[0] = 1;
  // A secret of zeros would not depend on the private key at all, so the function must return an
  // error instead of handing it on to key derivation.
  EXPECT_FALSE(x25519_shared(priv, zero));
  EXPECT_FALSE(x25519_shared(priv, one));
}

// RFC 8439 section 2.8.2.
struct AeadVector {
  Key32 key = hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Nonce nonce = hex_array<12>("070000004041424344454647");
  Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = text_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen "
      "would be it.");
  // Ciphertext followed by the 16-byte tag, which is the last line of hex. The ciphertext is as
  // long as the plaintext.
  Bytes sealed = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831"
      "d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

TEST(Aead, Rfc8439Section282SealAndOpen) {
  const AeadVector v;
  auto sealed = aead_seal(v.key, v.nonce, v.aad, v.plaintext);
  ASSERT_TRUE(sealed);
  // Compared as hex so that a failure prints readable text.
  EXPECT_EQ(to_hex(*sealed), to_hex(v.sealed));
  auto opened = aead_open(v.key, v.nonce, v.aad, v.sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, v.plaintext);
}

TEST(Aead, OpenRefusesEveryAlteration) {
  const AeadVector v;
  // Each altered copy differs from the valid vector in a single bit of one input, with the other
  // inputs left right. A refusal can then be blamed on that input alone.
  Bytes flipped_ciphertext = v.sealed;
  flipped_ciphertext[0] ^= 1;
  Bytes flipped_tag = v.sealed;
  flipped_tag.back() ^= 0x80;
  Bytes other_aad = v.aad;
  other_aad[0] ^= 1;
  Nonce other_nonce = v.nonce;
  other_nonce[11] ^= 1;
  EXPECT_FALSE(aead_open(v.key, v.nonce, v.aad, flipped_ciphertext));
  EXPECT_FALSE(aead_open(v.key, v.nonce, v.aad, flipped_tag));
  EXPECT_FALSE(aead_open(v.key, v.nonce, other_aad, v.sealed));
  EXPECT_FALSE(aead_open(v.key, other_nonce, v.aad, v.sealed));
  // 15 bytes cannot even hold a tag. The length has to be checked before the tag is split off, or
  // the ciphertext length would underflow; the empty input below is the extreme case.
  EXPECT_FALSE(aead_open(v.key, v.nonce, v.aad, ByteView(v.sealed).first(15)));
  EXPECT_FALSE(aead_open(v.key, v.nonce, v.aad, {}));
}

TEST(Aead, EmptyPlaintextIsTagOnlyAndLongInputsRoundTrip) {
  const AeadVector v;
  // With no plaintext the output is just the tag, which still authenticates the AAD.
  auto tag_only = aead_seal(v.key, v.nonce, v.aad, {});
  ASSERT_TRUE(tag_only);
  EXPECT_EQ(tag_only->size(), kTagSize);
  auto opened = aead_open(v.key, v.nonce, v.aad, *tag_only);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // Lengths around the 16-byte Poly1305 padding and the 64-byte ChaCha20 block.
  for (std::size_t n : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 70000u}) {
    const Bytes plain = counting(3, n);
    auto sealed = aead_seal(v.key, v.nonce, {}, plain);
    ASSERT_TRUE(sealed);
    auto back = aead_open(v.key, v.nonce, {}, *sealed);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, plain);
  }
}

TEST(ConstantTimeEqual, ComparesWholeInput) {
  EXPECT_TRUE(constant_time_equal(text_bytes("abc"), text_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(text_bytes("abc"), text_bytes("abd")));
  // "ab" is a prefix of "abc", so the lengths have to count too; comparing the shared bytes alone
  // would call these equal.
  EXPECT_FALSE(constant_time_equal(text_bytes("abc"), text_bytes("ab")));
}

}  // namespace
}  // namespace quillmox::secure_channel
