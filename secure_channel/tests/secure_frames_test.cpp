// The secure channel over the real envelope: PlainMsg to sealed data frame bytes and back, the
// app join from a received frame, and the payload's compression marker.
#include <gtest/gtest.h>

#include "secure_channel/secure_frames.hpp"
#include "secure_channel/tests/hex.hpp"
#include "protocol/encoded_size.hpp"

namespace quillmox::secure_channel {
namespace {

using protocol::PlainMsg;

// Different byte ranges for the two directions, so a mix-up of key indexes makes frames fail to
// open.
SessionKeys fixed_keys() {
  SessionKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.keys[0][i] = static_cast<std::uint8_t>(0x10 + i);
    keys.keys[1][i] = static_cast<std::uint8_t>(0x90 + i);
  }
  return keys;
}

protocol::DataFrame decode_data(const Bytes& bytes) {
  auto frame = protocol::decode_outer_frame(bytes);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. Bytes that do not
  // decode are reported here, and the caller then gets an empty frame.
  EXPECT_TRUE(frame && std::holds_alternative<protocol::DataFrame>(*frame));
  return frame ? std::get<protocol::DataFrame>(*frame) : protocol::DataFrame{};
}

// The two ends of one session: the CLI seals cli_to_app and accepts app_to_cli; the fake app the
// other way round, through the same functions.
struct Ends {
  // Both ends hold the same keys but separate counters, so each one's sending number has to match
  // what the other expects.
  SecureChannel cli{"room-1", fixed_keys()};
  SecureChannel app{"room-1", fixed_keys()};
};

std::string fatal_text(const SecureFrameOutcome& outcome) {
  const auto* e = std::get_if<base::Error>(&outcome);
  return e ? e->full_text() : "(not fatal)";
}

TEST(SecureFrames, EveryKindCrossesBothWaysAsTheSameMessage) {
  Ends ends;
  // The 300-character title takes the patch over 255 bytes, so it is deflated in the compressed
  // round while short messages are stored behind a marker. The exit code of -1 covers a negative
  // integer.
  const PlainMsg messages[] = {
      {protocol::Heartbeat{}},
      {protocol::ProcessExit{-1}},
      {protocol::InputEventV2{"legacy", 3, {0x1b, '[', 'A'}}},
      {protocol::TerminalPatchV2{
          "r1", 1, 2, 3, {}, std::nullopt, {protocol::SetTitleOp{std::string(300, 't')}}}},
      {protocol::HelloV2{
          {2}, {protocol::Capability::kTerminalState, protocol::Capability::kCompression}}},
  };
  // The number each frame should carry. It runs on through both rounds, 1 to 5 without compression
  // and 6 to 10 with it, since switching compression does not restart the channel.
  std::uint64_t seq = 0;
  for (bool compression : {false, true}) {
    ends.cli.compression = ends.app.compression = compression;
    for (const PlainMsg& message : messages) {
      ++seq;
      SCOPED_TRACE(std::string(message.kind_name()) + (compression ? " compressed" : ""));
      // The reference for comparison: the received message is encoded again and must give the same
      // bytes.
      const Bytes expected = *protocol::encode_plain_msg(message);
      auto to_app = encode_secure_frame(ends.cli, Direction::kCliToApp, message, 1 << 20);
      ASSERT_TRUE(to_app) << to_app.error().full_text();
      const protocol::DataFrame frame = decode_data(*to_app);
      EXPECT_EQ(frame.seq, seq);
      EXPECT_EQ(frame.direction, Direction::kCliToApp);
      EXPECT_EQ(frame.room_id, "room-1");
      // The decoded nonce is copied into a Nonce so that it can be compared with the computed one.
      EXPECT_EQ(Nonce(frame.nonce), secure_frame_nonce(Direction::kCliToApp, seq));
      const SecureFrameOutcome at_app =
          accept_secure_data_frame(ends.app, Direction::kCliToApp, frame);
      ASSERT_TRUE(std::holds_alternative<PlainMsg>(at_app)) << fatal_text(at_app);
      EXPECT_EQ(*protocol::encode_plain_msg(std::get<PlainMsg>(at_app)), expected);

      auto to_cli = encode_secure_frame(ends.app, Direction::kAppToCli, message, 1 << 20);
      ASSERT_TRUE(to_cli);
      // The CLI receives on index 1 while it sends on index 0, so traffic in one direction does
      // not disturb the other's numbering.
      const SecureFrameOutcome at_cli =
          accept_secure_data_frame(ends.cli, Direction::kAppToCli, decode_data(*to_cli));
      ASSERT_TRUE(std::holds_alternative<PlainMsg>(at_cli)) << fatal_text(at_cli);
      EXPECT_EQ(std::get<PlainMsg>(at_cli).kind_name(), message.kind_name());
    }
  }
  // Ten frames went each way, so both counters stand at 11.
  EXPECT_EQ(ends.cli.next_send_seq[0], seq + 1);
  EXPECT_EQ(ends.cli.next_recv_seq[1], seq + 1);
  EXPECT_TRUE(ends.cli.synced[1]);
}

TEST(SecureFrames, OtherFramesUntouchedReflectedAndStaleFramesRefused) {
  Ends ends;
  // A frame that carries no data is handed back as such, so the caller can deal with it; it does
  // not count as a bad frame.
  EXPECT_TRUE(std::holds_alternative<NotDataFrame>(accept_secure_data_frame(
      ends.cli, Direction::kAppToCli, protocol::OuterFrame{protocol::PingFrame{}})));
  const PlainMsg heartbeat{protocol::Heartbeat{}};
  // Our own frame coming back is a bad frame of the inbound direction: skipped, never opened.
  const protocol::DataFrame reflected =
      decode_data(*encode_secure_frame(ends.cli, Direction::kCliToApp, heartbeat, 1 << 20));
  EXPECT_TRUE(std::holds_alternative<FrameSkipped>(
      accept_secure_data_frame(ends.cli, Direction::kAppToCli, reflected)));
  EXPECT_EQ(ends.cli.bad_frames[1], 1u);
  // Numbered 1, 2 and 3. They are delivered out of order below to show what the channel does with
  // each.
  std::vector<protocol::DataFrame> from_app;
  for (int i = 0; i < 3; ++i) {
    from_app.push_back(
        decode_data(*encode_secure_frame(ends.app, Direction::kAppToCli, heartbeat, 1 << 20)));
  }
  // Number 2 comes first: the gap is allowed, the channel is synced and now expects 3. That makes
  // number 1 stale in the next check.
  ASSERT_TRUE(std::holds_alternative<PlainMsg>(
      accept_secure_data_frame(ends.cli, Direction::kAppToCli, from_app[1])));
  EXPECT_EQ(fatal_text(accept_secure_data_frame(ends.cli, Direction::kAppToCli, from_app[0])),
            "unexpected secure data sequence: got 1, expected 3");
  // The same reflected frame that was skipped earlier is fatal now that the direction is synced.
  EXPECT_EQ(fatal_text(accept_secure_data_frame(ends.cli, Direction::kAppToCli, reflected)),
            "unexpected secure data direction: got cli_to_app, expected app_to_cli");
  // Carries the expected number 3, so it gets as far as opening and fails there on the changed
  // tag.
  protocol::DataFrame tampered = from_app[2];
  tampered.ciphertext.back() ^= 1;
  EXPECT_EQ(fatal_text(accept_secure_data_frame(ends.cli, Direction::kAppToCli, tampered)),
            "failed to decrypt secure data frame");
  // The untouched frame 3 still goes through, which shows that none of the three refusals above
  // moved the expected number.
  ASSERT_TRUE(std::holds_alternative<PlainMsg>(
      accept_secure_data_frame(ends.cli, Direction::kAppToCli, from_app[2])));
}

// A sealed frame whose kind in the AAD is not the kind of the message inside.
protocol::DataFrame sealed_as(std::string_view kind, const Bytes& plaintext,
                              std::uint64_t seq = 1) {
  // Built by hand because the normal path takes the kind from the message itself and so cannot
  // produce a mismatch. Room and keys match the channels used elsewhere in these tests.
  protocol::DataFrame frame;
  frame.room_id = "room-1";
  frame.direction = Direction::kAppToCli;
  frame.seq = seq;
  frame.nonce = secure_frame_nonce(Direction::kAppToCli, seq);
  frame.ciphertext =
      *seal_payload(fixed_keys(), Direction::kAppToCli, "room-1", seq, kind, plaintext);
  return frame;
}

TEST(SecureFrames, OpeningChecksTheKindAndStopsAtUnreadablePayloads) {
  const Bytes heartbeat = *protocol::encode_plain_msg(PlainMsg{protocol::Heartbeat{}});
  // Opens a frame from the keys alone, without a channel, so no sequence or sync state takes part
  // in these checks.
  EXPECT_EQ(open_secure_data_frame(sealed_as("heartbeat", heartbeat), fixed_keys())->kind_name(),
            "heartbeat");
  // The frame does open when input_event_v2 is tried, but the message inside is a heartbeat. The
  // mismatch counts as a failed trial and ends in the general decryption error.
  EXPECT_EQ(open_secure_data_frame(sealed_as("input_event_v2", heartbeat), fixed_keys())
                .error()
                .full_text(),
            "failed to decrypt secure data frame");
  // 0xa9 announces a 9-byte string and a single byte follows. The frame was opened correctly, so
  // the decoder's own error is returned and not the decryption one.
  const std::string cut_short =
      open_secure_data_frame(sealed_as("heartbeat", {0xa9, 'h'}), fixed_keys()).error().full_text();
  EXPECT_EQ(cut_short.rfind("failed to decode PlainMsg: ", 0), 0u) << cut_short;
  // 0x01 marks a deflated payload, and the body is invalid. This too is reported as it stands
  // instead of trying further kinds.
  const std::string bad_deflate =
      open_secure_data_frame(sealed_as("heartbeat", {0x01, 0xff, 0xff}), fixed_keys())
          .error()
          .full_text();
  EXPECT_EQ(bad_deflate.rfind("failed to decompress PlainMsg payload: ", 0), 0u) << bad_deflate;
  // Number and ciphertext still belong to 4; only the carried nonce is replaced by the one for 5.
  // The nonce is compared with the number before opening, hence the specific text.
  protocol::DataFrame wrong_nonce = sealed_as("heartbeat", heartbeat, 4);
  wrong_nonce.nonce = secure_frame_nonce(Direction::kAppToCli, 5);
  EXPECT_EQ(open_secure_data_frame(wrong_nonce, fixed_keys()).error().full_text(),
            "secure data nonce does not match direction and sequence");
}

TEST(SecureFrames, SizeLimitIsCheckedBeforeSealingAndKeepsTheNumber) {
  SecureChannel channel{"room-1", fixed_keys()};
  const PlainMsg message{protocol::InputEventV2{"legacy", 1, Bytes(1000, 'x')}};
  // The bare encoding is the whole payload, as this channel does not compress.
  const std::uint64_t payload = protocol::encode_plain_msg(message)->size();
  const Nonce nonce = secure_frame_nonce(Direction::kCliToApp, 1);
  // The ciphertext is the payload plus the tag, and the size of the envelope also depends on the
  // room and the number. The prediction uses number 1, which is the one the channel will give out.
  const std::uint64_t predicted = protocol::predict_data_frame_size("room-1", Direction::kCliToApp,
                                                                    1, nonce, payload + kTagSize);
  // One byte under the need, so this is the largest limit that must still refuse the frame.
  auto refused = encode_secure_frame(channel, Direction::kCliToApp, message, predicted - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "encoded relay frame exceeds " +
                                             std::to_string(predicted - 1) +
                                             " bytes: " + std::to_string(predicted));
  EXPECT_EQ(channel.next_send_seq[0], 1u);
  // The same refusal in structured form: a caller can act on the kind and the two sizes without
  // parsing text. Number 1 is still unused after both attempts.
  auto kind = seal_secure_frame(channel, Direction::kCliToApp, message, predicted - 1);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().kind, SealErrorKind::kTooLarge);
  EXPECT_EQ(kind.error().predicted, predicted);
  EXPECT_EQ(kind.error().limit, predicted - 1);
  EXPECT_EQ(channel.next_send_seq[0], 1u);
  // A limit equal to the size is enough. The frame gets number 1, since the refusals spent
  // nothing.
  auto exact = encode_secure_frame(channel, Direction::kCliToApp, message, predicted);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), predicted);
  EXPECT_EQ(decode_data(*exact).seq, 1u);
  // The limit is large enough here, so the failure comes from the number alone and is reported as
  // kOther instead of kTooLarge.
  channel.next_send_seq[0] = UINT64_MAX;
  auto overflow = seal_secure_frame(channel, Direction::kCliToApp, message, predicted);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, SealErrorKind::kOther);
  EXPECT_EQ(overflow.error().error.full_text(), "sequence number overflow");
}

TEST(SecureFrames, PayloadMarkerOnlyWithCompression) {
  // A cli_metadata whose encoding is exactly `total` bytes (its path fills the rest).
  auto metadata_of = [](std::size_t total) {
    // The trial path of 40 characters already needs the two-byte string header that MessagePack
    // uses from 32 to 255 bytes. The overhead therefore stays the same when the path grows, and 40
    // + total - fixed hits the target exactly: with an overhead of h the path gets total - h
    // characters.
    const std::size_t fixed =
        protocol::encode_plain_msg(PlainMsg{protocol::CliMetadata{std::string(40, 'p'), {}}})
            ->size();
    return PlainMsg{protocol::CliMetadata{std::string(40 + total - fixed, 'p'), {}}};
  };
  for (std::size_t total : {255u, 256u}) {
    const PlainMsg message = metadata_of(total);
    const Bytes encoded = *protocol::encode_plain_msg(message);
    ASSERT_EQ(encoded.size(), total);
    // Without compression no marker is added, whatever the size.
    EXPECT_EQ(*encode_plain_payload(message, false), encoded);
    const Bytes framed = *encode_plain_payload(message, true);
    // 255 bytes are stored unchanged behind 0x00, and 256 is the first size that is deflated,
    // behind 0x01.
    EXPECT_EQ(framed[0], total == 255 ? 0x00 : 0x01) << total;
    if (total == 255) {
      EXPECT_EQ(Bytes(framed.begin() + 1, framed.end()), encoded);
    }
  }
}

// The app's join arrives as a `peer_joined` frame; any other frame gives no keys and no error.
TEST(SecureFrames, AppJoinFromTheReceivedFrame) {
  // The loop fills these from different starting values, so swapping two of them in the key
  // derivation would show up as different keys.
  Key32 cli_private{}, app_private{}, cli_salt{}, app_salt{};
  for (std::size_t i = 0; i < 32; ++i) {
    cli_private[i] = static_cast<std::uint8_t>(i + 1);
    app_private[i] = static_cast<std::uint8_t>(i + 50);
    cli_salt[i] = static_cast<std::uint8_t>(i + 100);
    app_salt[i] = static_cast<std::uint8_t>(i + 150);
  }
  const Bytes token = testing::counting(0x30, 16);
  const Key32 cli_public = *x25519_public_key(cli_private);
  const Key32 app_public = *x25519_public_key(app_private);
  const SecureSession session("room-1", token, cli_private, cli_public, cli_salt);
  protocol::PeerJoinedFrame joined{
      Role::kApp, app_public,
      pairing_token_proof(token, "room-1", Role::kApp, app_public, app_salt), app_salt};

  auto keys = accept_app_peer_join(session, protocol::OuterFrame{joined});
  // Two checks in one: the join was not refused, and it did give keys.
  ASSERT_TRUE(keys && *keys);
  // Derives the keys directly from the inputs for comparison. The token enters as its SHA-256
  // digest, and the public and salt arguments have a fixed order.
  EXPECT_EQ(**keys, *derive_session_keys("room-1", cli_private, app_public, cli_public,
                                         sha256_digest(token), cli_salt, app_salt));
  // Includes a peer_left from the app, so naming the app role is not enough to count as a join.
  for (const protocol::OuterFrame& other :
       {protocol::OuterFrame{protocol::PingFrame{}},
        protocol::OuterFrame{protocol::PeerLeftFrame{Role::kApp}},
        protocol::OuterFrame{protocol::DataFrame{}}}) {
    // Success with an empty optional: the caller can go on waiting for the join instead of closing
    // the session.
    auto none = accept_app_peer_join(session, other);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  // The proof still belongs to the app role and would not match either. The text shows that the
  // role is what gets reported.
  joined.role = Role::kCli;
  EXPECT_EQ(accept_app_peer_join(session, protocol::OuterFrame{joined}).error().full_text(),
            "expected app peer, got Cli");
}

}  // namespace
}  // namespace quillmox::secure_channel
