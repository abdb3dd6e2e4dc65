#pragma once
// The relay child's workspace-terminal channel to the desktop
// (QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR, token QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN): the engine
// offers events to a 64-event queue and polls commands from an unbounded one; the bridge threads
// own the connection. Without the two variables events are dropped and no command ever arrives.
#include <functional>
#include <optional>

#include "gui_bridge/workspace_terminal_line.hpp"

namespace quillmox::gui_bridge {

// Starts the writer once the environment configures the channel; safe from any thread.
void init_gui_workspace_terminal_bridge();

// Offers `event` without waiting; dropped when the channel is off or 64 events are queued.
void send_gui_workspace_terminal_event(GuiWorkspaceTerminalEvent event);

// The oldest queued command, without waiting.
std::optional<GuiWorkspaceTerminalCommand> try_recv_gui_workspace_terminal_command();

// Calls `arrived` after each command queued from now on (on the bridge's reader thread), so the
// engine takes commands as they come; nothing ever calls it when the channel is off.
void notify_gui_workspace_terminal_commands(std::function<void()> arrived);

}  // namespace quillmox::gui_bridge
