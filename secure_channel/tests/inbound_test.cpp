// Inbound data frames: direction, sequence, nonce, trial opening and bad-frame tolerance.
#include <gtest/gtest.h>

#include "secure_channel/inbound.hpp"

namespace quillmox::secure_channel {
namespace {

// The stand-in message: its plaintext is its kind name, so decoding checks the tried kind.
struct Message {
  std::string kind;
};

// The two directions get different keys, bytes 0 to 31 and 0x40 to 0x5F, so opening with the wrong
// direction's key cannot succeed by accident.
SessionKeys fixed_keys() {
  SessionKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.keys[0][i] = static_cast<std::uint8_t>(i);
    keys.keys[1][i] = static_cast<std::uint8_t>(0x40 + i);
  }
  return keys;
}

// Owns the bytes that fields() refers to, so a Frame must outlive the fields taken from it. A
// temporary such as good(9).fields() serves only within the same full expression.
struct Frame {
  std::string room = "room";
  Direction direction = Direction::kAppToCli;
  std::uint64_t seq = 1;
  Nonce nonce{};
  Bytes ciphertext;
  DataFrameFields fields() const { return {room, direction, seq, nonce, ciphertext}; }
};

// A frame sealed under `sealed_kind` whose payload claims `payload_kind`.
Frame sealed_frame(std::uint64_t seq, std::string_view sealed_kind, std::string_view payload_kind,
                   Direction direction = Direction::kAppToCli) {
  Frame f;
  f.direction = direction;
  f.seq = seq;
  // The nonce is derived from the frame's own direction and number, so a frame built here fails
  // only for its kind or for what a test changes afterwards.
  f.nonce = secure_frame_nonce(direction, seq);
  f.ciphertext =
      *seal_payload(fixed_keys(), direction, f.room, seq, sealed_kind, as_bytes(payload_kind));
  return f;
}
Frame good(std::uint64_t seq, std::string_view kind = "heartbeat") {
  return sealed_frame(seq, kind, kind);
}

base::Result<Message> open(const DataFrameFields& frame) {
  return open_by_trial<Message>(fixed_keys(), frame, [](std::string_view kind, Bytes plain) {
    const std::string text(plain.begin(), plain.end());
    // An empty optional means "opened, but not this kind" and is no decoder error. When no tried
    // kind fits, the caller sees the ordinary decryption failure.
    return base::Result<std::optional<Message>>(text == kind ? std::optional<Message>(Message{text})
                                                             : std::nullopt);
  });
}

// The receiving end of the CLI: accept() expects app_to_cli, so the tests below look at index 1 of
// the channel's per-direction arrays.
struct Channel {
  SecureChannel channel{"room", fixed_keys()};
  InboundOutcome<Message> accept(const Frame& f) {
    return accept_data_frame<Message>(channel, Direction::kAppToCli, f.fields(), open);
  }
};

// This and the next two helpers read the outcome without throwing, so an unexpected alternative
// shows up as a failed comparison instead of a bad_variant_access.
std::string fatal_text(const InboundOutcome<Message>& outcome) {
  const auto* e = std::get_if<base::Error>(&outcome);
  return e ? e->full_text() : "(not fatal)";
}
bool skipped(const InboundOutcome<Message>& outcome) {
  return std::holds_alternative<FrameSkipped>(outcome);
}
std::string delivered(const InboundOutcome<Message>& outcome) {
  const auto* m = std::get_if<Message>(&outcome);
  return m ? m->kind : "(nothing)";
}

TEST(Inbound, ForwardGapsAcceptedStaleFrameFatalOnceSynced) {
  Channel c;
  // A fresh channel expects 1, yet 5 is accepted because gaps forward are allowed; the next
  // expected number becomes 6. After 6 arrives it is 7, so a second 5 is stale, and the refusal
  // leaves the 7 in place.
  EXPECT_EQ(delivered(c.accept(good(5))), "heartbeat");
  EXPECT_EQ(c.channel.next_recv_seq[1], 6u);
  EXPECT_EQ(delivered(c.accept(good(6, "terminal_patch_v2"))), "terminal_patch_v2");
  EXPECT_EQ(fatal_text(c.accept(good(5))), "unexpected secure data sequence: got 5, expected 7");
  EXPECT_EQ(c.channel.next_recv_seq[1], 7u);
}

TEST(Inbound, The129thBadFrameBeforeSyncIsFatal) {
  Channel c;
  Frame wrong_tag = good(1);
  // The last byte belongs to the authentication tag, so direction, number and nonce are still
  // right and only the opening fails.
  wrong_tag.ciphertext.back() ^= 1;
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(skipped(c.accept(wrong_tag))) << i;
  EXPECT_EQ(c.channel.bad_frames[1], 128u);
  // The tolerance is 128 skipped frames. The next one is fatal and is not counted, so the counter
  // stays at 128.
  EXPECT_EQ(fatal_text(c.accept(wrong_tag)), "failed to decrypt secure data frame");
  EXPECT_EQ(c.channel.bad_frames[1], 128u);
}

TEST(Inbound, GoodFrameAmongTheFirstBadOnesMakesEveryLaterBadFrameFatal) {
  Channel c;
  Frame wrong_tag = good(1);
  wrong_tag.ciphertext.front() ^= 1;
  EXPECT_TRUE(skipped(c.accept(wrong_tag)));
  EXPECT_TRUE(skipped(c.accept(wrong_tag)));
  // One opened frame marks the direction as synced, which ends the tolerance although only two of
  // the 128 bad frames were used.
  EXPECT_EQ(delivered(c.accept(good(2))), "heartbeat");
  EXPECT_TRUE(c.channel.synced[1]);
  // Number and nonce are in order here. The payload names another kind than the one it was sealed
  // under, so no trial succeeds.
  EXPECT_EQ(fatal_text(c.accept(sealed_frame(3, "heartbeat", "input_event_v2"))),
            "failed to decrypt secure data frame");
}

TEST(Inbound, NonceMustBeTagAndSequence) {
  Frame wrong_tag = good(4);
  wrong_tag.nonce = secure_frame_nonce(Direction::kCliToApp, 4);
  Frame wrong_seq = good(4);
  wrong_seq.nonce = secure_frame_nonce(Direction::kAppToCli, 5);
  Frame short_nonce = good(4);
  for (const Frame* f : {&wrong_tag, &wrong_seq}) {
    // Each bad nonce gets a fresh channel, since the good frame further down syncs it and changes
    // how the same frame is judged.
    Channel c;
    EXPECT_TRUE(skipped(c.accept(*f)));
    EXPECT_EQ(c.channel.bad_frames[1], 1u);
    // Syncs the channel at number 1. The bad frame carries 4, still ahead of the expected 2, so
    // the nonce is what it fails on and not the sequence.
    ASSERT_EQ(delivered(c.accept(good(1))), "heartbeat");
    EXPECT_EQ(fatal_text(c.accept(*f)), "secure data nonce does not match direction and sequence");
  }
  // A Nonce always has 12 bytes, so a short one can only be made by narrowing the view in the
  // fields. It must be refused by its length.
  DataFrameFields truncated = short_nonce.fields();
  truncated.nonce = truncated.nonce.first(11);
  EXPECT_FALSE(check_frame_nonce(truncated));
}

TEST(Inbound, ReflectedFrameOfOurOwnDirectionIsNeverOpened) {
  Channel c;
  // Despite its name this is an ordinary inbound frame, used to sync the channel; `own` is the one
  // that travels in our sending direction.
  const Frame reflected = good(1);
  Frame own = sealed_frame(1, "heartbeat", "heartbeat", Direction::kCliToApp);
  EXPECT_TRUE(skipped(c.accept(own)));
  EXPECT_EQ(c.channel.bad_frames[1], 1u);  // counted against the inbound direction
  EXPECT_EQ(c.channel.bad_frames[0], 0u);
  ASSERT_EQ(delivered(c.accept(reflected)), "heartbeat");
  // `own` carries number 1, which is stale by now as well. The direction error shows that
  // direction is checked before sequence.
  EXPECT_EQ(fatal_text(c.accept(own)),
            "unexpected secure data direction: got cli_to_app, expected app_to_cli");
}

TEST(Inbound, KindBoundIntoTheAadAndDecoderErrorsStopTheTrial) {
  // A frame sealed as one kind but carrying another never opens.
  EXPECT_EQ(open(sealed_frame(1, "heartbeat", "process_exit").fields()).error().full_text(),
            "failed to decrypt secure data frame");
  for (std::string_view kind : kTrialOrder) EXPECT_EQ(open(good(9, kind).fields())->kind, kind);
  const Frame f = good(1);
  // The frame opens under its real kind and the decoder then reports an error. That error must
  // reach the caller instead of being taken for one more kind that did not fit.
  auto stopped = open_by_trial<Message>(fixed_keys(), f.fields(), [](std::string_view, Bytes) {
    return base::Result<std::optional<Message>>(
        base::fail("failed to decode PlainMsg", base::Error("bad map")));
  });
  EXPECT_EQ(stopped.error().full_text(), "failed to decode PlainMsg: bad map");
}

TEST(Inbound, LastSequenceNumberIsFatalEvenWhenItOpens) {
  Channel c;
  // Accepting UINT64_MAX would leave no next number to expect, as adding one wraps to 0. The
  // refusal comes before any state changes, so the channel is neither synced nor advanced.
  EXPECT_EQ(fatal_text(c.accept(good(UINT64_MAX))), "secure data sequence number overflow");
  EXPECT_FALSE(c.channel.synced[1]);
  EXPECT_EQ(c.channel.next_recv_seq[1], 1u);
}

}  // namespace
}  // namespace quillmox::secure_channel
