/*
 * Joins the engine to the desktop's terminal channel through two queues and one detached thread.
 * Events go from send_event through the bounded queue to the thread, which encodes them with the
 * wire struct and writes them to the socket; commands come back the other way and wait for
 * try_recv_command. The mutex guards only the engine's two queue ends, and both stay empty when
 * there are no settings. Once the bridge is destroyed, the serving loop on a live connection finds
 * no event sender left and returns.
 */
#include "gui_bridge/workspace_terminal_bridge.hpp"

#include <optional>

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
  // A line that holds an event decodes without a command but still yields its token, so the stream
  // can check the token of either kind.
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

}  // namespace

std::optional<BridgeChannelSettings> workspace_terminal_channel_settings(
    const base::EnvLookup& env) {
  return read_bridge_channel_settings(env, "QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR",
                                      "QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN");
}

WorkspaceTerminalBridge::WorkspaceTerminalBridge(std::optional<BridgeChannelSettings> settings) {
  // Both queue ends stay empty here, which is the off state the other methods test for.
  if (!settings) return;
  auto [event_tx, event_rx] =
      platform::make_blocking_queue<GuiWorkspaceTerminalEvent>(kWorkspaceTerminalEventCapacity);
  auto [command_tx, command_rx] = platform::make_blocking_queue<GuiWorkspaceTerminalCommand>();
  events_.emplace(std::move(event_tx));
  commands_.emplace(std::move(command_rx));
  // The closure owns all it uses and never touches this, so the detached thread may outlive the
  // bridge. It runs once, as its body moves the captures out.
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

void WorkspaceTerminalBridge::send_event(GuiWorkspaceTerminalEvent&& event) {
  std::lock_guard lock(mutex_);
  // A full or closed queue drops the event rather than hold the shell's output.
  if (events_) (void)events_->try_send(std::move(event));
}

std::optional<GuiWorkspaceTerminalCommand> WorkspaceTerminalBridge::try_recv_command() {
  std::lock_guard lock(mutex_);
  if (!commands_) return std::nullopt;
  return commands_->try_receive();
}

// Commands queued before this call do not trigger the callback, so a caller that registers late
// should also poll once.
void WorkspaceTerminalBridge::notify_commands(std::function<void()> arrived) {
  std::lock_guard lock(mutex_);
  if (commands_) commands_->notify_on_value(std::move(arrived));
}

std::function<void(GuiWorkspaceTerminalEvent)> workspace_terminal_event_sender(
    std::shared_ptr<WorkspaceTerminalBridge> bridge) {
  // The bridge must not be null, as each call dereferences it.
  return [bridge = std::move(bridge)](GuiWorkspaceTerminalEvent&& event) {
    bridge->send_event(std::move(event));
  };
}

}  // namespace quillmox::gui_bridge
