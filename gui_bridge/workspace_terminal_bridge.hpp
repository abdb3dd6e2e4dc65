#pragma once
// The relay child's workspace-terminal channel to the desktop
// (QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR, token QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN): the engine
// offers events to a 64-event queue and polls commands from an unbounded one; the bridge threads
// own the connection. Without the two variables events are dropped and no command ever arrives.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "gui_bridge/relay_state_reporter.hpp"
#include "gui_bridge/workspace_terminal_line.hpp"
#include "platform/blocking_queue.hpp"

namespace quillmox::gui_bridge {

// QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR and _TOKEN as the channel's settings.
std::optional<BridgeChannelSettings> workspace_terminal_channel_settings(
    const base::EnvLookup& env = base::process_env);

// The channel's ends for the engine. With settings it starts the connection thread at once
// (which starts a reader for each connection); those threads hold their own ends of the two
// queues and the settings. Without settings it is off. Safe from any thread.
class WorkspaceTerminalBridge {
 public:
  explicit WorkspaceTerminalBridge(std::optional<BridgeChannelSettings> settings);
  WorkspaceTerminalBridge(const WorkspaceTerminalBridge&) = delete;
  WorkspaceTerminalBridge& operator=(const WorkspaceTerminalBridge&) = delete;

  // Offers `event` without waiting; dropped when the channel is off or 64 events are queued.
  void send_event(GuiWorkspaceTerminalEvent&& event);

  // The oldest queued command, without waiting.
  std::optional<GuiWorkspaceTerminalCommand> try_recv_command();

  // Calls `arrived` after each command queued from now on (on the bridge's reader thread), so
  // the engine takes commands as they come; nothing ever calls it when the channel is off.
  void notify_commands(std::function<void()> arrived);

 private:
  std::mutex mutex_;
  std::optional<platform::BlockingQueueSender<GuiWorkspaceTerminalEvent>> events_;
  std::optional<platform::BlockingQueueReceiver<GuiWorkspaceTerminalCommand>> commands_;
};

// `bridge`'s send_event as a function, which keeps the bridge alive.
std::function<void(GuiWorkspaceTerminalEvent)> workspace_terminal_event_sender(
    std::shared_ptr<WorkspaceTerminalBridge> bridge);

}  // namespace quillmox::gui_bridge
