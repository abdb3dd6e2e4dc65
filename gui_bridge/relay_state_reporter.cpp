#include "gui_bridge/relay_state_reporter.hpp"

#include <atomic>
#include <cstdint>

#include "base/utf8.hpp"
#include "platform/blocking_queue.hpp"
#include "gui_bridge/relay_state_stream.hpp"
#include "platform/threads.hpp"

namespace quillmox::gui_bridge {
namespace {

// Filled at most once and never emptied: the sender lives until the process ends.
std::atomic<platform::BlockingQueueSender<GuiRelayStateSnapshot>*> reporter_cell{nullptr};
std::atomic<std::uint64_t> revision_counter{0};

void queue_snapshot(GuiRelayStateSnapshot snapshot) {
  (void)reporter_cell.load()->try_send(std::move(snapshot));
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
  if (reporter_cell.load() != nullptr) return;
  auto settings = read_bridge_channel_settings(base::process_env, "QUILLMOX_GUI_STATE_ADDR",
                                               "QUILLMOX_GUI_STATE_TOKEN");
  if (!settings) return;
  auto [sender, receiver] = platform::make_blocking_queue<GuiRelayStateSnapshot>();
  auto* cell_value = new platform::BlockingQueueSender<GuiRelayStateSnapshot>(std::move(sender));
  platform::BlockingQueueSender<GuiRelayStateSnapshot>* expected = nullptr;
  if (!reporter_cell.compare_exchange_strong(expected, cell_value)) {
    delete cell_value;  // another thread started the one writer
    return;
  }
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

void report_gui_relay_state(GuiRelayState state) {
  init_gui_relay_state_reporter();
  if (reporter_cell.load() == nullptr) return;
  std::uint64_t revision = revision_counter.fetch_add(1) + 1;
  if (state == GuiRelayState::kError) return;  // errors go through report_gui_relay_error
  queue_snapshot(GuiRelayStateSnapshot{revision, state, std::nullopt, std::nullopt, std::nullopt});
}

void report_gui_relay_error(std::string code, bool retryable, std::string message) {
  init_gui_relay_state_reporter();
  if (reporter_cell.load() == nullptr) return;
  std::uint64_t revision = revision_counter.fetch_add(1) + 1;
  if (code.empty()) code = "unknown";
  queue_snapshot(GuiRelayStateSnapshot{
      revision, GuiRelayState::kError, cut_at_utf8_boundary(std::move(code), kRelayErrorCodeLimit),
      retryable, cut_at_utf8_boundary(std::move(message), kRelayErrorMessageLimit)});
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
