#pragma once
// The inbound half of a secure channel, apart from the envelope codec: checking one data frame's
// direction, sequence number and nonce, opening it by trial over the kind names, and tolerating
// stale or unreadable frames until the first good frame of the direction. The envelope layer
// passes the frame's fields and a decoder for the opened payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "secure_channel/secure_channel.hpp"
#include "secure_channel/trial_order.hpp"

namespace quillmox::secure_channel {

// The fields of one received `data` frame.
struct DataFrameFields {
  std::string_view room_id;
  Direction direction = Direction::kAppToCli;
  std::uint64_t seq = 0;
  ByteView nonce;
  ByteView ciphertext;
};

// Bad frames skipped before a direction is synced; the next one is fatal.
inline constexpr std::uint32_t kMaxSkippedBadFrames = 128;

struct FrameSkipped {};
// Skipped, a message, or a fatal error.
template <class Message>
using InboundOutcome = std::variant<FrameSkipped, Message, base::Error>;

// "secure data nonce does not match direction and sequence" unless the nonce is the direction's
// tag followed by the big-endian sequence number.
base::Status check_frame_nonce(const DataFrameFields& frame);

// Books one bad frame of `direction`: fatal (the error back) once the direction is synced or 128
// were skipped; otherwise counted and dropped.
std::optional<base::Error> book_bad_frame(SecureChannel& channel, Direction direction,
                                          base::Error error);

// Opens the frame by trying each kind name in trial order. `decode(kind, plaintext)` gives the
// message, no value when the message is of another kind (the next name is tried), or an error
// that stops the trial. "failed to decrypt secure data frame" when no name gives a message.
template <class Message, class Decode>
base::Result<Message> open_by_trial(const SessionKeys& keys, const DataFrameFields& frame,
                                    Decode&& decode) {
  QM_TRY(check_frame_nonce(frame));
  for (std::string_view kind : kTrialOrder) {
    auto plaintext =
        open_payload(keys, frame.direction, frame.room_id, frame.seq, kind, frame.ciphertext);
    if (!plaintext) continue;
    base::Result<std::optional<Message>> decoded = decode(kind, std::move(*plaintext));
    if (!decoded) return tl::unexpected(std::move(decoded).error());
    if (*decoded) return std::move(**decoded);
  }
  return base::fail("failed to decrypt secure data frame");
}

// Accepts one data frame on the receiving channel. Only `inbound` frames are opened: a frame of
// the other direction (a reflected frame of our own) is a bad frame of the inbound direction.
// `open(frame)` gives the message or the error that makes the frame bad.
template <class Message, class Open>
InboundOutcome<Message> accept_data_frame(SecureChannel& channel, Direction inbound,
                                          const DataFrameFields& frame, Open&& open) {
  const std::size_t d = direction_index(inbound);
  auto bad = [&](base::Error error) -> InboundOutcome<Message> {
    if (auto fatal = book_bad_frame(channel, inbound, std::move(error))) return std::move(*fatal);
    return FrameSkipped{};
  };
  if (frame.direction != inbound) {
    return bad(base::Error("unexpected secure data direction: got " +
                           std::string(direction_text(frame.direction)) + ", expected " +
                           std::string(direction_text(inbound))));
  }
  if (frame.seq < channel.next_recv_seq[d]) {
    return bad(base::Error("unexpected secure data sequence: got " + std::to_string(frame.seq) +
                           ", expected " + std::to_string(channel.next_recv_seq[d])));
  }
  base::Result<Message> message = open(frame);
  if (!message) return bad(std::move(message).error());
  if (frame.seq == UINT64_MAX) return base::Error("secure data sequence number overflow");
  channel.next_recv_seq[d] = frame.seq + 1;
  channel.synced[d] = true;
  return std::move(*message);
}

}  // namespace quillmox::secure_channel
