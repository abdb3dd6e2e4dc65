#include "gui_bridge/relay_state_reporter.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/utf8.hpp"
#include "platform/blocking_queue.hpp"
#include "gui_bridge/relay_state_stream.hpp"
#include "platform/threads.hpp"

namespace quillmox::gui_bridge {
namespace {

// The reporter's process state: the sender, once the writer thread runs, and the revision of the
// last report. One lock orders both, so revisions reach the queue in the order they were given.
struct ReporterState {
  std::mutex mutex;
  std::optional<platform::BlockingQueueSender<GuiRelayStateSnapshot>> sender;
  std::uint64_t revision = 0;
};
ReporterState& reporter_state() {
  static auto* state = new ReporterState;  // never destroyed: the writer thread outlives main
  return *state;
}

void start_reporter(ReporterState& state) {
  if (state.sender) return;
  auto settings = read_bridge_channel_settings(base::process_env, "QUILLMOX_GUI_STATE_ADDR",
                                               "QUILLMOX_GUI_STATE_TOKEN");
  if (!settings) return;
  auto [sender, receiver] = platform::make_blocking_queue<GuiRelayStateSnapshot>();
  state.sender.emplace(std::move(sender));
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

// Starts the reporter if it can, then gives `make(revision)` the next revision and queues what
// it makes; nothing without a reporter. `make` may give nothing, which only uses up the revision.
template <class Make>
void report(Make&& make) {
  ReporterState& state = reporter_state();
  std::lock_guard lock(state.mutex);
  start_reporter(state);
  if (!state.sender) return;
  std::optional<GuiRelayStateSnapshot> snapshot = make(++state.revision);
  // A full or closed queue drops the report: the desktop reads the next one.
  if (snapshot) (void)state.sender->try_send(std::move(*snapshot));
}

}  // namespace

std::optional<BridgeChannelSettings> read_bridge_channel_settings(const base::EnvLookup& env,
                                                                  const std::string& address_var,
                                                                  const std::string& token_var) {
  std::optional<std::string> address_text = env(address_var);
  if (!address_text || !base::is_valid_utf8(*address_text)) return std::nullopt;
  std::optional<platform::SocketAddress> address = platform::parse_socket_address(*address_text);
  if (!address) return std::nullopt;
  std::optional<std::string> token = env(token_var);
  if (!token || token->empty() || !base::is_valid_utf8(*token)) return std::nullopt;
  return BridgeChannelSettings{*address, std::move(*token)};
}

void init_gui_relay_state_reporter() {
  ReporterState& state = reporter_state();
  std::lock_guard lock(state.mutex);
  start_reporter(state);
}

void report_gui_relay_state(GuiRelayState state) {
  report([state](std::uint64_t revision) -> std::optional<GuiRelayStateSnapshot> {
    if (state == GuiRelayState::kError)
      return std::nullopt;  // errors go through report_gui_relay_error
    return GuiRelayStateSnapshot{revision, state, std::nullopt, std::nullopt, std::nullopt};
  });
}

void report_gui_relay_error(std::string code, bool retryable, std::string message) {
  if (code.empty()) code = "unknown";
  report([&](std::uint64_t revision) -> std::optional<GuiRelayStateSnapshot> {
    return GuiRelayStateSnapshot{revision, GuiRelayState::kError,
                                 cut_at_utf8_boundary(std::move(code), kRelayErrorCodeLimit),
                                 retryable,
                                 cut_at_utf8_boundary(std::move(message), kRelayErrorMessageLimit)};
  });
}

std::string cut_at_utf8_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace quillmox::gui_bridge
