#pragma once
// A relay server on 127.0.0.1 for tests: the health endpoint and the room WebSocket, with hooks
// to stall, drop, refuse and inject. It speaks the relay envelope but holds no keys: admission is
// a byte comparison of the two `relay_admission` proofs.
//
// Behaviour:
// - A plain GET on any path answers the configured health reply; each path is recorded.
// - An upgrade on a path ending in "/ws" takes `room_id` and `role` from the query; messages are
//   capped at 1 MiB. The first binary message must be a `join` for that room and role
//   (`invalid_join` for another kind or undecodable bytes, `join_room_role_mismatch` otherwise),
//   else an `error` frame and a close.
// - A CLI join evicts the room's previous CLI (`evicted`, then a close) and is sent the stored
//   app join again as `peer_joined`.
// - An app join: `peer_not_registered` without a CLI, `admission_rejected` unless its admission
//   equals the CLI's; `join_accepted` when asked for; a second app is refused with
//   `app_session_taken` on `resume` and replaces the first on `takeover`. Both sides then get
//   `peer_joined` with the other's key, proof and salt.
// - `data` goes to the other role's socket when its direction matches the sender; `peer_left`
//   on a disconnect; `ping` every `ping_interval` when set.
// - An observer, when set, sees every connection, health request, upgrade, frame and closure,
//   on the relay's thread: the frame and connection log of the relay program.
// Everything runs on one thread of its own; the methods may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/outer_frame.hpp"

namespace quillmox::testing {

struct HealthReply {
  unsigned status = 200;
  std::string body =
      R"({"status":"ok","version":"0.1.4","protocol_version":1,"min_cli_version":"0.1.4","min_gui_version":"0.1.4"})";
  bool stall = false;  // accept the request and never answer
};

enum class UpgradeMode : std::uint8_t { kAccept, kRefuse, kNeverFinish };

struct RelayTls {
  std::string certificate_file;  // PEM
  std::string private_key_file;  // PEM
};

struct RecordedFrame {
  unsigned connection = 0;  // numbered from 1 in accept order
  protocol::Role role = protocol::Role::kCli;
  bool binary = true;
  std::vector<std::uint8_t> bytes;
};

struct RelayEvent {
  enum class Kind : std::uint8_t {
    kConnection,
    kHealth,
    kUpgrade,
    kRefusedUpgrade,
    kFrame,
    kClosed
  };
  Kind kind = Kind::kConnection;
  unsigned connection = 0;
  std::string path;                            // health, upgrade, refused_upgrade
  std::string room;                            // upgrade, closed
  protocol::Role role = protocol::Role::kCli;  // upgrade, frame, closed
  const RecordedFrame* frame = nullptr;        // frame: valid during the call only
};

struct LoopbackRelayOptions {
  std::optional<RelayTls> tls;                                // wss and https when set
  std::chrono::milliseconds ping_interval{0};                 // 0: no pings
  std::function<void(const RelayEvent&)> observer = nullptr;  // the frame and connection log
};

// Frames a test injects to see how a peer copes.
enum class ForgedAnnouncement : std::uint8_t { kCliRole, kNoSalt, kBadProof };
// A `peer_joined` that no app could have sent: the role cli, a proof without a salt, or random
// key, proof and salt.
protocol::PeerJoinedFrame forged_announcement(ForgedAnnouncement kind);
// An `error` frame whose code is written as the given wire name, known or not.
std::vector<std::uint8_t> error_frame_bytes(std::string_view message, std::string_view code_name);

struct RelayCounters {
  unsigned connections = 0;  // accepted TCP connections
  unsigned upgrades = 0;     // WebSocket upgrades completed
  unsigned cli_joins = 0;    // accepted CLI joins
  unsigned app_joins = 0;    // accepted app joins
  unsigned closed = 0;       // upgraded connections that ended
};

class LoopbackRelay {
 public:
  static base::Result<std::unique_ptr<LoopbackRelay>> start(LoopbackRelayOptions options = {});
  ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}" (or wss), without a path.
  std::string ws_base_url() const;
  std::string http_base_url() const;

  void set_health(HealthReply reply);
  std::vector<std::string> health_paths() const;
  void set_upgrade_mode(UpgradeMode mode, unsigned refuse_status = 403);
  // Every frame sent back to its own sender as well as (for data) to the peer.
  void set_reflect(bool reflect);

  // Hooks on one upgraded connection (by number): close it at once; stop or resume reading it;
  // send it any bytes as one binary or text message, or one frame.
  void drop(unsigned connection);
  void stall(unsigned connection, bool stalled = true);
  void inject(unsigned connection, std::vector<std::uint8_t> bytes, bool binary = true);
  void inject_frame(unsigned connection, const protocol::OuterFrame& frame);
  // The room's current CLI or app connection number, 0 when none.
  unsigned current(const std::string& room_id, protocol::Role role) const;
  // The same for the room of the latest accepted join.
  unsigned current(protocol::Role role) const;

  std::vector<RecordedFrame> frames() const;
  RelayCounters counters() const;
  // Waits until `ready` holds (checked on every relay event) or the deadline passes.
  bool wait_until(const std::function<bool(const LoopbackRelay&)>& ready,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  bool wait_for_frames(std::size_t count,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  explicit LoopbackRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmox::testing
