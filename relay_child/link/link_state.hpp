#pragma once
// What a mirrored session knows of its link to the app, shared by the relay reader (which follows
// the connection and the app's joins) and the relay writer (which seals and sends on it): the
// secure session and its two channels, the current keys, whether the transport is up and the app
// has resumed on it, the app's join generation and the two features the app's hello switches on.
// Made once at the admission and held by both tasks; every change goes through one of the named
// transitions below.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/poison_cell.hpp"
#include "base/result.hpp"
#include "protocol/outer_frame.hpp"
#include "relay_child/link/transport.hpp"
#include "secure_channel/secure_channel.hpp"
#include "secure_channel/secure_session.hpp"

namespace quillmox::relay_child {

using SecureChannelCell = base::PoisonCell<secure_channel::SecureChannel>;
using SessionKeysCell = base::PoisonCell<secure_channel::SessionKeys>;
using AppResumedCell = base::PoisonCell<bool>;

enum class AppJoinOutcome : std::uint8_t { kNotAnAppJoin, kSameKeys, kNewKeys };

class LinkState {
 public:
  // A fresh admission, made in this order: both channels (copies of the room id and keys,
  // sequences at 1, counts 0, not synced, no compression), the key copy, the transport up, both
  // features off, generation 1, not resumed.
  LinkState(std::shared_ptr<const secure_channel::SecureSession> secure_session,
            std::shared_ptr<const RelayConnectParams> connect_params,
            const secure_channel::SessionKeys& keys);
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  const std::string& room_id() const { return room_id_; }
  const std::shared_ptr<const secure_channel::SecureSession>& secure_session() const {
    return secure_session_;
  }
  const std::shared_ptr<const RelayConnectParams>& connect_params() const {
    return connect_params_;
  }
  // The writer seals under the sending channel; the reader opens under the receiving one.
  SecureChannelCell& sending_channel() { return sending_channel_; }
  SecureChannelCell& receiving_channel() { return receiving_channel_; }
  SessionKeysCell& session_keys() { return session_keys_; }

  bool transport_up();
  // A poisoned resumed cell reads as not resumed, and a transition leaves it as it is.
  bool app_resumed();
  AppResumedCell& app_resumed_cell() { return app_resumed_; }
  std::uint64_t app_join_generation();
  bool terminal_streams_enabled();
  bool incremental_attrs_enabled() const { return incremental_attrs_->load(); }
  // The terminal core reads the flag on every sync, without the link, so it holds it too.
  const std::shared_ptr<std::atomic<bool>>& incremental_attrs_for_core() const {
    return incremental_attrs_;
  }

  // --- the transitions ---

  // The connection is gone (a failed send, a dropped stream, the app left): down, not resumed.
  void mark_transport_down();
  // LocalMode closed the connection: down; the app's resume is kept for the return.
  void mark_transport_closed();
  // A new connection, on which the app has still to resume.
  void mark_transport_reconnected();
  // The app resumed on the current connection.
  void mark_app_resumed();
  // The app joined again with the keys it had: up and resumed.
  void mark_app_rejoined();
  // The app joined with new keys, a new app session: up, both features off, the next generation,
  // not resumed.
  void begin_app_session();

  // An admitted app join stores its keys; new keys give both channels a fresh channel (the keys
  // cell is released before the channel cells are locked, one at a time). The flags are left to
  // the caller's transition.
  base::Result<AppJoinOutcome> apply_app_peer_join(const protocol::OuterFrame& frame);

  // The two features of the app's latest hello (apply_hello_switches), on or off.
  void set_hello_features(bool incremental_attrs, bool terminal_streams);

  // Tests only: the transport as a test arranges it.
  void set_transport_up_for_test(bool up);

 private:
  // Nothing under this lock can throw, so it is never poisoned; a poisoned one would read as
  // down, both features off and generation 0.
  struct Flags {
    bool transport_up = true;
    bool terminal_streams_enabled = false;
    std::uint64_t app_join_generation = 1;
  };

  void set_app_resumed(bool resumed);
  template <class F>
  void change_flags(F&& change) {
    (void)flags_.with(std::forward<F>(change));  // never poisoned, see Flags
  }
  Flags flags();

  std::shared_ptr<const secure_channel::SecureSession> secure_session_;
  std::shared_ptr<const RelayConnectParams> connect_params_;
  std::string room_id_;
  SecureChannelCell sending_channel_;
  SecureChannelCell receiving_channel_;
  SessionKeysCell session_keys_;
  base::PoisonCell<Flags> flags_;
  std::shared_ptr<std::atomic<bool>> incremental_attrs_ =
      std::make_shared<std::atomic<bool>>(false);
  AppResumedCell app_resumed_{false};
};

}  // namespace quillmox::relay_child
