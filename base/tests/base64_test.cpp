/*
 * Checks Base64 encoding and decoding with the padded standard alphabet and the unpadded URL one.
 * Fixed tables pin the encoded texts and the wording of refusals, and a random run compares the
 * output with Python's base64 module.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/base64.hpp"
#include "base/tests/python_reference.hpp"

namespace quillmox::base {
namespace {

// Folds success and failure into one string, so a table row can expect either.
std::string decoded(std::string_view text, const Base64Alphabet& a = kBase64Standard) {
  auto r = base64_decode(text, a);
  if (!r) return "error: " + r.error().message();
  return std::string(r->begin(), r->end());
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(decoded(encoded), plain);
    EXPECT_EQ(base64_encoded_length(plain.size(), kBase64Standard), encoded.size());
  }
  // These two bytes split into the six-bit groups 62, 63 and 60, so they reach both symbols in
  // which the alphabets differ.
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2), kBase64UrlUnpadded), "-_8");
  EXPECT_EQ(decoded("-_8", kBase64UrlUnpadded), "\xfb\xff");
}

TEST(Base64, OnlyTheCanonicalFormDecodes) {
  // In "Zh==" the h stands for 33, whose low four bits lie beyond the single byte encoded. They
  // must be zero, as in "Zg==", or two texts would decode to the same byte; the 9 in "Zm9=" fails
  // likewise by its low two bits.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "error: invalid input length 2"},
      {"Zh==", "error: invalid last symbol `h` at offset 1"},
      {"Zm9=", "error: invalid last symbol `9` at offset 2"},
      {"Zg=A", "error: invalid symbol `=` at offset 2"},
      {"Z===", "error: invalid symbol `=` at offset 1"},
      {"====", "error: invalid symbol `=` at offset 0"},
      {"Zm 9", "error: invalid symbol byte 32 at offset 2"},
      {"Zm9v\nYg==", "error: invalid input length 9"},
      {"-_8=", "error: invalid symbol `-` at offset 0"},
      {"Zm_v", "error: invalid symbol `_` at offset 2"},
      {"Zg==Zg==", "error: invalid symbol `=` at offset 2"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decoded(text), expected) << text;
  EXPECT_EQ(decoded("Zg==", kBase64UrlUnpadded), "error: invalid symbol `=` at offset 2");
  EXPECT_EQ(decoded("Zh", kBase64UrlUnpadded), "error: invalid last symbol `h` at offset 1");
  // One symbol left over after a group of four carries six bits, too few for a byte.
  EXPECT_EQ(decoded("Zm9vY", kBase64UrlUnpadded), "error: invalid input length 5");
}

TEST(Base64, MatchesPythonAndRoundTrips) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(4648);
  std::string input, ours;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> bytes(rng() % 40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(*base64_decode(text), bytes);
    const std::string url = base64_encode(bytes, kBase64UrlUnpadded);
    ASSERT_EQ(*base64_decode(url, kBase64UrlUnpadded), bytes);
    // Two hex digits per byte, high half first, one input per line. An empty input gives an empty
    // line, for which Python prints just the space between its two results, as is expected here.
    for (auto b : bytes) input += "0123456789abcdef"[b >> 4], input += "0123456789abcdef"[b & 15];
    input += "\n";
    ours += text + " " + url + "\n";
  }
  const std::string script = R"(import base64, sys
for line in open(sys.argv[1]).read().splitlines():
    b = bytes.fromhex(line)
    print(base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode().rstrip("="))
)";
  EXPECT_EQ(testing_support::run_python(script, input), ours);
}

}  // namespace
}  // namespace quillmox::base
