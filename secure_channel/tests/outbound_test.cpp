// Outbound data frames: prediction before sealing, sequence numbers spent only after sealing.
#include <gtest/gtest.h>

#include "secure_channel/outbound.hpp"

namespace quillmox::secure_channel {
namespace {

// A stand-in envelope: room, seq (8 bytes), nonce, ciphertext, concatenated.
std::uint64_t predict(const DataFrameFields& f, std::uint64_t ciphertext_length) {
  // Must match what encode() below writes, byte for byte. For room "room" and a 10-byte payload
  // with its 16-byte tag it gives 4 + 8 + 12 + 26 = 50.
  return f.room_id.size() + 8 + 12 + ciphertext_length;
}
base::Result<Bytes> encode(const DataFrameFields& f) {
  Bytes out(f.room_id.begin(), f.room_id.end());
  // Most significant byte first.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(f.seq >> (8 * i)));
  out.insert(out.end(), f.nonce.begin(), f.nonce.end());
  out.insert(out.end(), f.ciphertext.begin(), f.ciphertext.end());
  return out;
}

SecureChannel channel() {
  SessionKeys keys;
  keys.keys[0].fill(7);
  keys.keys[1].fill(9);
  return SecureChannel("room", keys);
}

TEST(Outbound, FramesNumberFromOneAndOpenOnTheOtherSide) {
  SecureChannel c = channel();
  const Bytes payload = {0xA9, 'h', 'e', 'a', 'r', 't', 'b', 'e', 'a', 't'};
  for (std::uint64_t expected = 1; expected <= 2; ++expected) {
    auto frame =
        seal_data_frame(c, Direction::kCliToApp, "heartbeat", payload, 1 << 20, predict, encode);
    ASSERT_TRUE(frame) << frame.error().full_text();
    // The last term is the authentication tag: 4 + 8 + 12 + 10 + 16 = 50.
    EXPECT_EQ(frame->size(), 4 + 8 + 12 + payload.size() + 16);
    const ByteView bytes(*frame);
    // The nonce starts after the 4-byte room and the 8-byte number, at offset 12; the ciphertext
    // follows at 24.
    const DataFrameFields fields{"room", Direction::kCliToApp, expected, bytes.subspan(12, 12),
                                 bytes.subspan(24)};
    EXPECT_TRUE(check_frame_nonce(fields));
    auto opened = open_payload(c.keys, Direction::kCliToApp, "room", expected, "heartbeat",
                               fields.ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, payload);
  }
  // Two frames were sent from 1 on, so 3 is next. The other direction counts separately and has
  // not moved.
  EXPECT_EQ(c.next_send_seq[0], 3u);
  EXPECT_EQ(c.next_send_seq[1], 1u);
}

TEST(Outbound, OversizeFrameKeepsItsSequenceNumber) {
  SecureChannel c = channel();
  const Bytes big(100, 1);
  // 24 envelope bytes, 100 of payload and 16 of tag make 140, over the limit of 100. The refusal
  // rests on the prediction, before anything is sealed, so number 1 stays free for the next frame.
  auto refused =
      seal_data_frame(c, Direction::kCliToApp, "terminal_patch_v2", big, 100, predict, encode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "encoded relay frame exceeds 100 bytes: 140");
  EXPECT_EQ(c.next_send_seq[0], 1u);
  // 24 + 60 + 16 = 100, which the limit still allows.
  auto exact = seal_data_frame(c, Direction::kCliToApp, "terminal_patch_v2", Bytes(60, 1), 100,
                               predict, encode);
  ASSERT_TRUE(exact);  // exactly at the limit
  EXPECT_EQ(c.next_send_seq[0], 2u);
}

TEST(Outbound, FailuresAfterSealingSpendTheNumber) {
  SecureChannel c = channel();
  auto off_by_one = [](const DataFrameFields& f) {
    auto bytes = encode(f);
    bytes->push_back(0);
    return bytes;
  };
  // Predicted is 24 + 3 + 16 = 43, and the extra byte makes 44. By then the payload has been
  // sealed under number 1; giving that number to another payload would repeat a nonce under the
  // same key, which breaks ChaCha20-Poly1305. So the number is spent although no frame comes out.
  auto mismatch = seal_data_frame(c, Direction::kCliToApp, "heartbeat", Bytes(3, 0), 1 << 20,
                                  predict, off_by_one);
  EXPECT_EQ(mismatch.error().full_text(),
            "secure relay frame length prediction mismatch: predicted 43, encoded 44");
  EXPECT_EQ(c.next_send_seq[0], 2u);
  auto failing = [](const DataFrameFields&) {
    return base::Result<Bytes>(base::fail("writer broke"));
  };
  // The same rule when the encoder itself fails: number 2 is gone and 3 is next.
  auto encode_error =
      seal_data_frame(c, Direction::kCliToApp, "heartbeat", Bytes(3, 0), 1 << 20, predict, failing);
  EXPECT_EQ(encode_error.error().full_text(), "failed to encode secure relay frame: writer broke");
  EXPECT_EQ(c.next_send_seq[0], 3u);
}

TEST(Outbound, LastSequenceNumberIsNeverUsed) {
  SecureChannel c = channel();
  // With the counter here there is no valid successor, since one more step would wrap to 0 and
  // start reusing nonces. The call is refused and the counter stays put, so later calls are
  // refused too.
  c.next_send_seq[1] = UINT64_MAX;
  auto refused =
      seal_data_frame(c, Direction::kAppToCli, "heartbeat", {}, 1 << 20, predict, encode);
  EXPECT_EQ(refused.error().full_text(), "sequence number overflow");
  EXPECT_EQ(c.next_send_seq[1], UINT64_MAX);
}

}  // namespace
}  // namespace quillmox::secure_channel
