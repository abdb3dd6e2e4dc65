/*
 * Joins the typed protocol messages to the sealing and opening templates, which receive the
 * encoding, size prediction and decoding steps as callables. Outgoing, a message is encoded,
 * framed for compression, then sealed and written as one data frame. Incoming, a data frame is
 * opened under the keys of the receiving channel, unframed, decoded and checked against the kind
 * it was opened as. Sequence numbers and sync state live in the channel, so calls on one channel
 * must not overlap.
 */
#include "secure_channel/secure_frames.hpp"

#include "secure_channel/outbound.hpp"
#include "secure_channel/payload.hpp"
#include "protocol/encoded_size.hpp"
#include "protocol/msgpack/writer.hpp"

namespace quillmox::secure_channel {
namespace {

// Views the first 12 nonce bytes without copying: the fields must hold at least that many and
// outlive the view.
std::span<const std::uint8_t, 12> nonce_of(const DataFrameFields& fields) {
  return std::span<const std::uint8_t, 12>(fields.nonce.data(), 12);
}

DataFrameFields fields_of(const protocol::DataFrame& frame) {
  return {frame.room_id, frame.direction, frame.seq, frame.nonce, frame.ciphertext};
}

}  // namespace

base::Result<std::optional<SessionKeys>> accept_app_peer_join(const SecureSession& session,
                                                              const protocol::OuterFrame& frame) {
  const auto* joined = std::get_if<protocol::PeerJoinedFrame>(&frame);
  // An empty optional is a success, so callers can tell an unrelated frame from a refused join,
  // which is an error.
  if (joined == nullptr) return std::optional<SessionKeys>();
  const PeerJoin join{joined->role, joined->device_pubkey, joined->pairing_token_proof,
                      joined->connection_salt};
  // The `PeerJoin` argument selects the overload that does the checks; this is not recursion.
  QM_TRY_ASSIGN(SessionKeys keys, accept_app_peer_join(session, join));
  return std::optional<SessionKeys>(keys);
}

base::Result<Bytes> encode_plain_payload(const protocol::PlainMsg& message, bool compression) {
  auto encoded = protocol::encode_plain_msg(message);
  if (!encoded) return base::fail("failed to encode PlainMsg", std::move(encoded).error());
  return frame_plain_payload(std::move(*encoded), compression);
}

// Flattens the failure to a plain error, so a caller that must recognise an oversized frame needs
// `seal_secure_frame` instead.
base::Result<Bytes> encode_secure_frame(SecureChannel& channel, Direction direction,
                                        protocol::PlainMsg message, std::uint64_t max_frame_bytes) {
  SealResult<Bytes> sealed = seal_secure_frame(channel, direction, message, max_frame_bytes);
  if (!sealed) return base::fail(std::move(sealed.error().error));
  return std::move(*sealed);
}

SealResult<Bytes> seal_secure_frame(SecureChannel& channel, Direction direction,
                                    const protocol::PlainMsg& message,
                                    std::uint64_t max_frame_bytes) {
  // Encoding comes before any sealing step, so a message that cannot be encoded returns without
  // touching the channel.
  base::Result<Bytes> payload_or = encode_plain_payload(message, channel.compression);
  if (!payload_or) return seal_failure(std::move(payload_or).error());
  const Bytes payload = std::move(*payload_or);
  // Needs only the ciphertext length, not the ciphertext. It must describe the same fields that
  // `encode` writes, or the size limit would be tested against the wrong number.
  auto predict = [](const DataFrameFields& f, std::uint64_t ciphertext_length) {
    return protocol::predict_data_frame_size(f.room_id, f.direction, f.seq, nonce_of(f),
                                             ciphertext_length);
  };
  // The frame is written straight from its parts (the same writer as encode_outer_frame), so the
  // sealed bytes are not copied into a frame first.
  auto encode = [](const DataFrameFields& f) {
    return protocol::msgpack::encode_with([&](protocol::Writer& w) {
      protocol::write_data_frame(w, f.room_id, f.direction, f.seq, nonce_of(f), f.ciphertext);
    });
  };
  // The kind name goes in separately from the payload because the receiver has to find it by
  // trial.
  return seal_data_frame_checked(channel, direction, message.kind_name(), payload, max_frame_bytes,
                                 predict, encode);
}

base::Result<protocol::PlainMsg> open_secure_data_frame(const protocol::DataFrame& frame,
                                                        const SessionKeys& keys) {
  using Decoded = base::Result<std::optional<protocol::PlainMsg>>;
  return open_by_trial<protocol::PlainMsg>(
      keys, fields_of(frame), [](std::string_view kind, Bytes opened) -> Decoded {
        // The tag has already matched here, so a failure to unframe or decode is reported as an
        // error with its own text.
        QM_TRY_ASSIGN(const Bytes encoded, unframe_plain_payload(opened));
        auto message = protocol::decode_plain_msg(encoded);
        if (!message) return base::fail("failed to decode PlainMsg", std::move(message).error());
        // A kind mismatch yields an empty optional, not an error, which keeps it distinct from a
        // malformed payload.
        if (message->kind_name() != kind) return std::optional<protocol::PlainMsg>();
        return std::optional<protocol::PlainMsg>(std::move(*message));
      });
}

SecureFrameOutcome accept_secure_data_frame(SecureChannel& channel, Direction inbound,
                                            const protocol::OuterFrame& frame) {
  const auto* data = std::get_if<protocol::DataFrame>(&frame);
  if (data == nullptr) return NotDataFrame{};
  auto outcome = accept_data_frame<protocol::PlainMsg>(
      channel, inbound, fields_of(*data),
      [&](const DataFrameFields&) { return open_secure_data_frame(*data, channel.keys); });
  // The inner variant has fewer alternatives; visiting it moves whichever value it holds into the
  // wider outcome type.
  return std::visit([](auto&& value) -> SecureFrameOutcome { return std::move(value); },
                    std::move(outcome));
}

}  // namespace quillmox::secure_channel
