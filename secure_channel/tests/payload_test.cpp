// The compression framing of sealed payloads.
#include <gtest/gtest.h>

#include "secure_channel/payload.hpp"

namespace quillmox::secure_channel {
namespace {

// A MessagePack str of `total` bytes (0xD9 header), compressible.
Bytes message_of(std::size_t total) {
  // The second byte is the length of the text after the two header bytes, so 256 total bytes give
  // 254. One length byte limits `total` to 257.
  Bytes out = {0xD9, static_cast<std::uint8_t>(total - 2)};
  out.resize(total, 'a');
  return out;
}

TEST(PlainPayload, MarkerOnlyWithCompressionAndDeflateAbove255Bytes) {
  const Bytes short_message = message_of(255);
  const Bytes long_message = message_of(256);
  EXPECT_EQ(frame_plain_payload(short_message, false), short_message);  // the map or string itself
  EXPECT_EQ(frame_plain_payload(long_message, false), long_message);
  const Bytes short_framed = frame_plain_payload(short_message, true);
  // Marker 0x00 plus the 255 bytes unchanged. One byte more in the message switches to marker 0x01
  // and a deflated body.
  ASSERT_EQ(short_framed.size(), 256u);
  EXPECT_EQ(short_framed[0], 0x00);
  EXPECT_TRUE(std::equal(short_message.begin(), short_message.end(), short_framed.begin() + 1));
  const Bytes long_framed = frame_plain_payload(long_message, true);
  EXPECT_EQ(long_framed[0], 0x01);
  EXPECT_LT(long_framed.size(), long_message.size());
  // Unframing takes no compression flag: it goes by the first byte. The bare messages start with
  // 0xD9, which is neither marker, so they come back as they are.
  const std::pair<const Bytes*, const Bytes*> round_trips[] = {
      {&short_message, &short_message},
      {&long_message, &long_message},  // bare MessagePack passes
      {&short_framed, &short_message},
      {&long_framed, &long_message},
  };
  for (const auto& [framed, expected] : round_trips) {
    auto back = unframe_plain_payload(*framed);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *expected);
  }
}

TEST(PlainPayload, BadDeflateBodyText) {
  // Marker 0x01 announces a deflate body, and the two bytes after it are not a valid one.
  auto result = unframe_plain_payload(Bytes{0x01, 0xFF, 0xFF});
  ASSERT_FALSE(result);
  // rfind with position 0 tests for a prefix; the detail after it is left open. The detail sits in
  // the message itself, so there is no separate cause.
  EXPECT_EQ(result.error().message().rfind("failed to decompress PlainMsg payload: ", 0), 0u);
  EXPECT_EQ(result.error().cause(), nullptr);
}

}  // namespace
}  // namespace quillmox::secure_channel
