#include "gui_bridge/workspace_terminal_bridge.hpp"

#include <mutex>
#include <optional>

#include "base/env.hpp"
#include "platform/blocking_queue.hpp"
#include "gui_bridge/relay_state_reporter.hpp"
#include "gui_bridge/workspace_terminal_stream.hpp"
#include "platform/threads.hpp"

namespace quillmox::gui_bridge {
namespace {

// The JSON line format of the channel, as the stream bodies use it.
struct JsonWorkspaceTerminalWire {
  using Event = GuiWorkspaceTerminalEvent;
  using Command = GuiWorkspaceTerminalCommand;

  static Event ready() { return TerminalReady{}; }
  static Event heartbeat() { return TerminalHeartbeat{}; }
  static bool is_heartbeat(const Event& event) {
    return std::holds_alternative<TerminalHeartbeat>(event);
  }
  static base::Result<std::string> encode_event(const std::string& token, const Event& event) {
    return encode_gui_workspace_terminal_envelope(token, GuiWorkspaceTerminalMessage{event});
  }

  struct Decoded {
    std::string token;
    std::optional<Command> command;
  };
  static base::Result<Decoded> decode(std::string_view line) {
    QM_TRY_ASSIGN(GuiWorkspaceTerminalEnvelope envelope,
                  parse_gui_workspace_terminal_envelope(line));
    Decoded decoded{std::move(envelope.token), std::nullopt};
    if (auto* command = std::get_if<GuiWorkspaceTerminalCommand>(&envelope.message)) {
      decoded.command = std::move(*command);
    }
    return decoded;
  }
};

// The bridge's process state: the event sender and the command receiver, both set when the
// connection thread starts.
struct BridgeState {
  std::mutex mutex;
  std::optional<platform::BlockingQueueSender<GuiWorkspaceTerminalEvent>> events;
  std::optional<platform::BlockingQueueReceiver<GuiWorkspaceTerminalCommand>> commands;
};
BridgeState& bridge_state() {
  static auto* state = new BridgeState;  // never destroyed: detached threads outlive main
  return *state;
}

void start_bridge(BridgeState& state) {
  if (state.events) return;
  auto settings =
      read_bridge_channel_settings(base::process_env, "QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR",
                                   "QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN");
  if (!settings) return;
  auto [event_tx, event_rx] =
      platform::make_blocking_queue<GuiWorkspaceTerminalEvent>(kWorkspaceTerminalEventCapacity);
  auto [command_tx, command_rx] = platform::make_blocking_queue<GuiWorkspaceTerminalCommand>();
  state.events.emplace(std::move(event_tx));
  state.commands.emplace(std::move(command_rx));
  platform::expect_thread_spawned(
      platform::spawn_thread(
          [receiver = std::make_shared<platform::BlockingQueueReceiver<GuiWorkspaceTerminalEvent>>(
               std::move(event_rx)),
           commands = platform::BlockingQueueSender(command_tx),
           settings = std::move(*settings)]() mutable {
            serve_gui_workspace_terminal_connection<JsonWorkspaceTerminalWire>(
                settings.address, std::move(settings.token), std::move(*receiver),
                std::move(commands));
          }))
      .detach();
}

}  // namespace

void init_gui_workspace_terminal_bridge() {
  BridgeState& state = bridge_state();
  std::lock_guard lock(state.mutex);
  start_bridge(state);
}

void send_gui_workspace_terminal_event(GuiWorkspaceTerminalEvent event) {
  BridgeState& state = bridge_state();
  std::lock_guard lock(state.mutex);
  start_bridge(state);
  // A full or closed queue drops the event rather than hold the shell's output.
  if (state.events) (void)state.events->try_send(std::move(event));
}

std::optional<GuiWorkspaceTerminalCommand> try_recv_gui_workspace_terminal_command() {
  BridgeState& state = bridge_state();
  std::lock_guard lock(state.mutex);
  if (!state.commands) return std::nullopt;
  return state.commands->try_receive();
}

void notify_gui_workspace_terminal_commands(std::function<void()> arrived) {
  BridgeState& state = bridge_state();
  std::lock_guard lock(state.mutex);
  if (state.commands) state.commands->notify_on_value(std::move(arrived));
}

}  // namespace quillmox::gui_bridge
