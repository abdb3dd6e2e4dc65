#pragma once
// The sealing state that belongs to one set of session keys. The session keeps two of them, the
// sending cell (relay writer) and the receiving cell (relay reader), each behind its own mutex.
#include <array>
#include <cstdint>
#include <string>

#include "secure_channel/secure_session.hpp"

namespace quillmox::secure_channel {

struct SecureChannel {
  SecureChannel(std::string room, const SessionKeys& session_keys)
      : room_id(std::move(room)), keys(session_keys) {}

  std::string room_id;
  SessionKeys keys;
  // Per direction, indexed by `direction_index`.
  std::array<std::uint64_t, 2> next_send_seq{1, 1};
  std::array<std::uint64_t, 2> next_recv_seq{1, 1};
  std::array<std::uint32_t, 2> bad_frames{0, 0};
  std::array<bool, 2> synced{false, false};
  // Whether outgoing payloads go through compression.
  bool compression = false;
};

}  // namespace quillmox::secure_channel
