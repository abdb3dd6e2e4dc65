#pragma once
// The relay envelope: one OuterFrame per binary WebSocket message. The writer lays frames out
// byte for byte in one pass (bare names for the kinds without fields, fixed-size byte arrays as
// integer arrays, an empty ciphertext as 0x90) so that data-frame sizes can be predicted exactly;
// the reader takes every kind in the map, positional and bin forms.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/enums.hpp"

namespace quillmox::protocol {

using Bytes32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

// The largest relay message either side sends or accepts, envelope included.
inline constexpr std::size_t kRelayFrameMaxBytes = 1048576;

enum class RelayErrorCode : std::uint8_t {
  kInvalidRoomId,
  kServerAtCapacity,
  kJoinTimeout,
  kFrameTooLarge,
  kInvalidJoin,
  kJoinRoomRoleMismatch,
  kPeerNotRegistered,
  kAdmissionRejected,
  kJoinNotificationFailed,
  kHeartbeatTimeout,
  kRateLimited,
  kRoomExpired,
  kAppSessionTaken,
};

namespace enum_names {
inline constexpr std::array<std::string_view, 13> kRelayErrorCode = {
    "invalid_room_id",     "server_at_capacity", "join_timeout",
    "frame_too_large",     "invalid_join",       "join_room_role_mismatch",
    "peer_not_registered", "admission_rejected", "join_notification_failed",
    "heartbeat_timeout",   "rate_limited",       "room_expired",
    "app_session_taken"};
inline constexpr std::array<std::string_view, 10> kOuterFrame = {
    "join", "join_accepted", "peer_joined", "peer_left", "data",
    "ack",  "evicted",       "ping",        "pong",      "error"};
}  // namespace enum_names

namespace enum_tables {
inline constexpr msgpack::EnumTable kRelayErrorCode{"RelayErrorCode", enum_names::kRelayErrorCode,
                                                    "enum RelayErrorCode"};
inline constexpr msgpack::EnumTable kOuterFrame{"OuterFrame", enum_names::kOuterFrame,
                                                "enum OuterFrame"};
}  // namespace enum_tables

template <>
constexpr std::string_view wire_name(RelayErrorCode v) {
  return enum_names::kRelayErrorCode[static_cast<std::size_t>(v)];
}

struct JoinFrame {
  std::string room_id;
  Role role = Role::kCli;
  Bytes32 device_pubkey{};
  std::optional<Bytes32> pairing_token_proof;
  std::optional<Bytes32> relay_admission;
  std::optional<Bytes32> connection_salt;
  bool supports_join_accepted = false;
  AppJoinIntent app_join_intent = AppJoinIntent::kResume;
  friend bool operator==(const JoinFrame&, const JoinFrame&) = default;
};
struct JoinAcceptedFrame {
  friend bool operator==(const JoinAcceptedFrame&, const JoinAcceptedFrame&) = default;
};
struct PeerJoinedFrame {
  Role role = Role::kCli;
  Bytes32 device_pubkey{};
  std::optional<Bytes32> pairing_token_proof;
  std::optional<Bytes32> connection_salt;
  friend bool operator==(const PeerJoinedFrame&, const PeerJoinedFrame&) = default;
};
struct PeerLeftFrame {
  Role role = Role::kCli;
  friend bool operator==(const PeerLeftFrame&, const PeerLeftFrame&) = default;
};
struct DataFrame {
  std::string room_id;
  Direction direction = Direction::kCliToApp;
  std::uint64_t seq = 0;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  friend bool operator==(const DataFrame&, const DataFrame&) = default;
};
struct AckFrame {
  std::string room_id;
  Direction direction = Direction::kCliToApp;
  std::uint64_t seq = 0;
  friend bool operator==(const AckFrame&, const AckFrame&) = default;
};
struct EvictedFrame {
  friend bool operator==(const EvictedFrame&, const EvictedFrame&) = default;
};
struct PingFrame {
  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};
struct PongFrame {
  friend bool operator==(const PongFrame&, const PongFrame&) = default;
};
struct ErrorFrame {
  std::string message;
  std::optional<RelayErrorCode> code;
  friend bool operator==(const ErrorFrame&, const ErrorFrame&) = default;
};

// The alternative's index is the kind's index on the wire.
using OuterFrame =
    std::variant<JoinFrame, JoinAcceptedFrame, PeerJoinedFrame, PeerLeftFrame, DataFrame, AckFrame,
                 EvictedFrame, PingFrame, PongFrame, ErrorFrame>;

// Writes one frame; shared by the encoder and by exact size counting.
void write_outer_frame(Writer& w, const OuterFrame& frame);
// A data frame from its parts, so a size can be counted without assembling a frame.
void write_data_frame(Writer& w, std::string_view room_id, Direction direction, std::uint64_t seq,
                      std::span<const std::uint8_t, 12> nonce,
                      std::span<const std::uint8_t> ciphertext);

Result<std::vector<std::uint8_t>> encode_outer_frame(const OuterFrame& frame);

// The frame at the start of `input`; bytes after it are ignored.
Result<OuterFrame> decode_outer_frame(std::span<const std::uint8_t> input);
// The payload of a kind, the reader standing after the kind's key.
Result<OuterFrame> decode_outer_frame_payload(Reader& r, std::size_t kind);
// An error frame's `code`: the value is buffered whole; only a failed read fails, and a value
// that names no code (unknown name, bare index, odd map, any other type) is absent.
Result<std::optional<RelayErrorCode>> decode_relay_error_code_lenient(Reader& r);

}  // namespace quillmox::protocol
