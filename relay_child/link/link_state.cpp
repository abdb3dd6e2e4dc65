/*
 * Keeps the keys, channels and flags of the link in step for the tasks that share it. The flags
 * lie under one lock and the resumed state under another, and a transition takes them one after
 * the other, so a reader can see the first change before the second. For an app join,
 * apply_app_peer_join runs first and its outcome tells the caller which transition fits.
 */
#include "relay_child/link/link_state.hpp"

#include <utility>

#include "secure_channel/secure_frames.hpp"

namespace quillmox::relay_child {

// The room id is read from the member, since the parameter has been moved from by then;
// secure_session_ must therefore stay declared before room_id_.
LinkState::LinkState(std::shared_ptr<const secure_channel::SecureSession> secure_session,
                     std::shared_ptr<const RelayConnectParams> connect_params,
                     const secure_channel::SessionKeys& keys)
    : secure_session_(std::move(secure_session)),
      connect_params_(std::move(connect_params)),
      room_id_(secure_session_->room_id()),
      sending_channel_(secure_channel::SecureChannel(room_id_, keys)),
      receiving_channel_(secure_channel::SecureChannel(room_id_, keys)),
      session_keys_(keys) {}

// Returns a copy made under the lock, so values from two separate getter calls may belong to
// different states.
LinkState::Flags LinkState::flags() {
  return flags_.with([](Flags& flags) { return flags; }).value_or(Flags{false, false, 0});
}

bool LinkState::transport_up() { return flags().transport_up; }

bool LinkState::app_resumed() {
  auto guard = app_resumed_.lock();
  return guard && **guard;
}

std::uint64_t LinkState::app_join_generation() { return flags().app_join_generation; }

bool LinkState::terminal_streams_enabled() { return flags().terminal_streams_enabled; }

void LinkState::set_app_resumed(bool resumed) {
  if (auto guard = app_resumed_.lock()) **guard = resumed;
}

void LinkState::mark_transport_down() {
  change_flags([](Flags& flags) { flags.transport_up = false; });
  set_app_resumed(false);
}

void LinkState::mark_transport_closed() {
  change_flags([](Flags& flags) { flags.transport_up = false; });
}

void LinkState::mark_transport_reconnected() {
  change_flags([](Flags& flags) { flags.transport_up = true; });
  set_app_resumed(false);
}

void LinkState::mark_app_resumed() { set_app_resumed(true); }

void LinkState::mark_app_rejoined() {
  change_flags([](Flags& flags) { flags.transport_up = true; });
  set_app_resumed(true);
}

// The first admission counts as generation 1, so the first join with new keys makes it 2, and a
// holder of the older number can tell that the session changed.
void LinkState::begin_app_session() {
  change_flags([](Flags& flags) {
    flags.transport_up = true;
    flags.terminal_streams_enabled = false;
    ++flags.app_join_generation;
  });
  incremental_attrs_->store(false);
  set_app_resumed(false);
}

void LinkState::set_hello_features(bool incremental_attrs, bool terminal_streams) {
  incremental_attrs_->store(incremental_attrs);
  change_flags(
      [terminal_streams](Flags& flags) { flags.terminal_streams_enabled = terminal_streams; });
}

void LinkState::set_transport_up_for_test(bool up) {
  change_flags([up](Flags& flags) { flags.transport_up = up; });
}

base::Result<AppJoinOutcome> LinkState::apply_app_peer_join(const protocol::OuterFrame& frame) {
  // An error returns here before any key or channel has changed.
  QM_TRY_ASSIGN(const std::optional<secure_channel::SessionKeys> keys,
                secure_channel::accept_app_peer_join(*secure_session_, frame));
  if (!keys) return AppJoinOutcome::kNotAnAppJoin;
  {
    auto stored = session_keys_.lock();
    if (!stored) return base::fail("secure keys lock poisoned");
    // Equal keys must leave before the channels are replaced: a fresh channel starts its sequences
    // at 1 again, which would reuse numbers under the same keys.
    if (**stored == *keys) return AppJoinOutcome::kSameKeys;
    **stored = *keys;
  }
  {
    auto sending = sending_channel_.lock();
    if (!sending) return base::fail("secure output session lock poisoned");
    **sending = secure_channel::SecureChannel(room_id_, *keys);
  }
  auto receiving = receiving_channel_.lock();
  if (!receiving) return base::fail("secure input session lock poisoned");
  **receiving = secure_channel::SecureChannel(room_id_, *keys);
  return AppJoinOutcome::kNewKeys;
}

}  // namespace quillmox::relay_child
