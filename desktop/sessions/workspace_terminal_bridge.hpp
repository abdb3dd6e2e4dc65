#pragma once
// The desktop's end of the project-terminal bridge: the child's events kept in the session's
// `WorkspaceTerminalState` and raised as "session://workspace-terminal", and the commands sent
// back on the child's connection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gui_bridge/workspace_terminal_line.hpp"
#include "desktop/sessions/session_manager.hpp"
#include "desktop/sessions/session_settings.hpp"
#include "desktop/shell/host_link.hpp"
#include "platform/loopback_tcp.hpp"

namespace quillmox::desktop::sessions {

// Above `limit` bytes, cuts the buffer at the first character start outside any escape sequence
// from `length - keep` on, and puts a reset, cursor-home and clear-screen prefix in front (the
// tail is empty when no such place exists).
void trim_terminal_output(std::vector<std::uint8_t>& buffer, std::size_t limit = 2097152,
                          std::size_t keep = 2097141);

// Serves the child's connections until the running flag is cleared.
void serve_workspace_terminal(const shell::HostLink& host, const std::string& id,
                              platform::TcpListener listener, const std::string& token,
                              const RunningFlag& running, WorkspaceTerminalCell& cell,
                              const SessionThreadSettings& settings = {});

// One command to the session's child, written whole under the state's lock: "session map
// poisoned", "session {} has no workspace terminal bridge", "workspace terminal state poisoned",
// "workspace terminal bridge is not ready", "failed to encode workspace terminal command",
// "failed to write workspace terminal command" (a write that timed out also ends that
// connection, and the child reconnects).
base::Status send_workspace_terminal_command(SessionManager& sessions, std::string_view id,
                                             const gui_bridge::GuiWorkspaceTerminalCommand& c);

}  // namespace quillmox::desktop::sessions
