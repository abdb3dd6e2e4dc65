#include "gui_bridge/workspace_terminal_bridge.hpp"

#include <atomic>
#include <mutex>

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

// Set once each (events first) and only read afterwards; both live until the process ends.
std::atomic<platform::BlockingQueueSender<GuiWorkspaceTerminalEvent>*> event_cell{nullptr};

struct CommandCell {
  std::mutex mutex;
  std::optional<platform::BlockingQueueReceiver<GuiWorkspaceTerminalCommand>> receiver;
};
CommandCell& command_cell() {
  static auto* cell = new CommandCell;  // never destroyed: detached threads outlive main
  return *cell;
}

}  // namespace

void init_gui_workspace_terminal_bridge() {
  if (event_cell.load() != nullptr) return;
  auto settings =
      read_bridge_channel_settings(base::process_env, "QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR",
                                   "QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN");
  if (!settings) return;
  auto [event_tx, event_rx] =
      platform::make_blocking_queue<GuiWorkspaceTerminalEvent>(kWorkspaceTerminalEventCapacity);
  auto [command_tx, command_rx] = platform::make_blocking_queue<GuiWorkspaceTerminalCommand>();
  auto* events = new platform::BlockingQueueSender<GuiWorkspaceTerminalEvent>(std::move(event_tx));
  platform::BlockingQueueSender<GuiWorkspaceTerminalEvent>* expected = nullptr;
  if (!event_cell.compare_exchange_strong(expected, events)) {
    delete events;
    return;
  }
  {
    std::lock_guard lock(command_cell().mutex);
    if (command_cell().receiver) return;
    command_cell().receiver.emplace(std::move(command_rx));
  }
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

void send_gui_workspace_terminal_event(GuiWorkspaceTerminalEvent event) {
  init_gui_workspace_terminal_bridge();
  if (auto* events = event_cell.load()) (void)events->try_send(std::move(event));
}

std::optional<GuiWorkspaceTerminalCommand> try_recv_gui_workspace_terminal_command() {
  std::lock_guard lock(command_cell().mutex);
  if (!command_cell().receiver) return std::nullopt;
  return command_cell().receiver->try_receive();
}

}  // namespace quillmox::gui_bridge
