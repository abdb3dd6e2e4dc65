/*
 * Numbers relay-state reports and hands them to a detached writer thread through a queue. The
 * channel settings are read from the environment first; without them the constructor makes neither
 * queue nor thread, and the empty sender makes later reports no-ops. Both public report calls go
 * through one locked helper that assigns the revision, builds the snapshot and queues it.
 */
#include "gui_bridge/relay_state_reporter.hpp"

#include <cstdint>
#include <optional>

#include "base/utf8.hpp"
#include "platform/blocking_queue.hpp"
#include "gui_bridge/relay_state_stream.hpp"
#include "platform/threads.hpp"

namespace quillmox::gui_bridge {

// The lock is held while `make` runs, so `make` must not call back into the reporter: the mutex is
// not recursive.
template <class Make>
void RelayStateReporter::report(Make&& make) {
  std::lock_guard lock(mutex_);
  if (!sender_) return;
  std::optional<GuiRelayStateSnapshot> snapshot = make(++revision_);
  // A full or closed queue drops the report: the desktop reads the next one.
  if (snapshot) (void)sender_->try_send(std::move(*snapshot));
}

RelayStateReporter::RelayStateReporter(std::optional<BridgeChannelSettings> settings) {
  if (!settings) return;
  auto [sender, receiver] = platform::make_blocking_queue<GuiRelayStateSnapshot>();
  sender_.emplace(std::move(sender));
  // The thread captures the receiver and the settings but not `this`, so it can be detached and
  // outlive the reporter. Destroying the reporter drops its sender, which is what lets the
  // thread's loop end.
  platform::expect_thread_spawned(
      platform::spawn_thread(
          [receiver = std::make_shared<platform::BlockingQueueReceiver<GuiRelayStateSnapshot>>(
               std::move(receiver)),
           settings = std::move(*settings)]() mutable {
            stream_gui_relay_state<GuiRelayStateSnapshot>(
                std::move(*receiver), settings.address, std::move(settings.token),
                [](const std::string& token, const GuiRelayStateSnapshot& snapshot) {
                  return encode_gui_relay_state_envelope(token, snapshot);
                });
          }))
      .detach();
}

std::optional<BridgeChannelSettings> read_bridge_channel_settings(const base::EnvLookup& env,
                                                                  const std::string& address_var,
                                                                  const std::string& token_var) {
  std::optional<std::string> address_text = env(address_var);
  if (!address_text || !base::is_valid_utf8(*address_text)) return std::nullopt;
  std::optional<platform::SocketAddress> address = platform::parse_socket_address(*address_text);
  if (!address) return std::nullopt;
  std::optional<std::string> token = env(token_var);
  // An empty token counts as missing, so the channel stays off even with a good address.
  if (!token || token->empty() || !base::is_valid_utf8(*token)) return std::nullopt;
  return BridgeChannelSettings{*address, std::move(*token)};
}

std::optional<BridgeChannelSettings> relay_state_channel_settings(const base::EnvLookup& env) {
  return read_bridge_channel_settings(env, "QUILLMOX_GUI_STATE_ADDR", "QUILLMOX_GUI_STATE_TOKEN");
}

void RelayStateReporter::report_state(GuiRelayState state) {
  report([state](std::uint64_t revision) -> std::optional<GuiRelayStateSnapshot> {
    // The revision is already taken here, so a refused call leaves a gap: after revision 4, the
    // next queued report carries 6.
    if (state == GuiRelayState::kError) return std::nullopt;  // errors go through report_error
    return GuiRelayStateSnapshot{revision, state, std::nullopt, std::nullopt, std::nullopt};
  });
}

void RelayStateReporter::report_error(std::string code, bool retryable, std::string message) {
  if (code.empty()) code = "unknown";
  // Capturing by reference and moving the strings out is fine because `report` calls this at most
  // once, before it returns.
  report([&](std::uint64_t revision) -> std::optional<GuiRelayStateSnapshot> {
    return GuiRelayStateSnapshot{revision, GuiRelayState::kError,
                                 cut_at_utf8_boundary(std::move(code), kRelayErrorCodeLimit),
                                 retryable,
                                 cut_at_utf8_boundary(std::move(message), kRelayErrorMessageLimit)};
  });
}

std::string cut_at_utf8_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The size is above the limit, so text[end] is in range. With "a\xC3\xA9" and limit 2, text[2]
  // is a continuation byte and text[1] is a lead byte, so the cut falls at 1 and leaves "a".
  std::size_t end = limit;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace quillmox::gui_bridge
