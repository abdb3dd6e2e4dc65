#pragma once
// The secure channel over the real envelope: one PlainMsg becomes the bytes of one sealed `data`
// frame, and one received OuterFrame becomes a PlainMsg (or is skipped or fatal). The directions
// are parameters, so the fake app in the tests runs the same code the other way round.
#include <cstdint>
#include <optional>
#include <variant>

#include "base/result.hpp"
#include "secure_channel/inbound.hpp"
#include "secure_channel/outbound.hpp"
#include "secure_channel/secure_channel.hpp"
#include "secure_channel/secure_session.hpp"
#include "protocol/outer_frame.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::secure_channel {

// No keys for a frame that is not `peer_joined`; the app's keys for its valid join; an error
// (nothing stored) for a refused one.
base::Result<std::optional<SessionKeys>> accept_app_peer_join(const SecureSession& session,
                                                              const protocol::OuterFrame& frame);

// The bytes sealed for one message: its encoding, behind the compression marker only when
// compression is on.
base::Result<Bytes> encode_plain_payload(const protocol::PlainMsg& message, bool compression);

// One message sealed into the bytes of one `data` frame of `direction`, at most `max_frame_bytes`
// long. The size is predicted before sealing; the sequence number is spent once sealed.
base::Result<Bytes> encode_secure_frame(SecureChannel& channel, Direction direction,
                                        protocol::PlainMsg message, std::uint64_t max_frame_bytes);
// The same, telling a frame above the limit (nothing spent) from every other failure.
SealResult<Bytes> seal_secure_frame(SecureChannel& channel, Direction direction,
                                    const protocol::PlainMsg& message,
                                    std::uint64_t max_frame_bytes);

// Opens one data frame by trial over the kind names; the decoded kind must be the tried one.
base::Result<protocol::PlainMsg> open_secure_data_frame(const protocol::DataFrame& frame,
                                                        const SessionKeys& keys);

struct NotDataFrame {};
using SecureFrameOutcome =
    std::variant<NotDataFrame, FrameSkipped, protocol::PlainMsg, base::Error>;

// Accepts one received frame on the receiving channel: other frame kinds untouched, a stale or
// unreadable data frame skipped before the `inbound` direction is synced and fatal after.
SecureFrameOutcome accept_secure_data_frame(SecureChannel& channel, Direction inbound,
                                            const protocol::OuterFrame& frame);

}  // namespace quillmox::secure_channel
