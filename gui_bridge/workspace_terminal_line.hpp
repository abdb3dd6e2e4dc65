#pragma once
// The workspace-terminal bridge line: commands from the desktop and events from the relay child,
// one compact JSON line each, in both directions on one socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quillmox::gui_bridge {

struct TerminalAttach {
  friend bool operator==(const TerminalAttach&, const TerminalAttach&) = default;
};
struct TerminalDetach {
  friend bool operator==(const TerminalDetach&, const TerminalDetach&) = default;
};
struct TerminalInput {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const TerminalInput&, const TerminalInput&) = default;
};
struct TerminalResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalResize&, const TerminalResize&) = default;
};
struct TerminalClose {
  friend bool operator==(const TerminalClose&, const TerminalClose&) = default;
};
// Alternatives in wire order: attach, detach, input, resize, close.
using GuiWorkspaceTerminalCommand =
    std::variant<TerminalAttach, TerminalDetach, TerminalInput, TerminalResize, TerminalClose>;

struct TerminalReady {
  friend bool operator==(const TerminalReady&, const TerminalReady&) = default;
};
struct TerminalStarted {
  std::string shell_id;
  friend bool operator==(const TerminalStarted&, const TerminalStarted&) = default;
};
struct TerminalOutput {
  std::string shell_id;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const TerminalOutput&, const TerminalOutput&) = default;
};
struct TerminalExit {
  std::string shell_id;
  std::optional<std::int32_t> code;
  friend bool operator==(const TerminalExit&, const TerminalExit&) = default;
};
struct TerminalHeartbeat {
  friend bool operator==(const TerminalHeartbeat&, const TerminalHeartbeat&) = default;
};
// Alternatives in wire order: ready, started, output, exit, heartbeat.
using GuiWorkspaceTerminalEvent =
    std::variant<TerminalReady, TerminalStarted, TerminalOutput, TerminalExit, TerminalHeartbeat>;

// "command" or "event".
using GuiWorkspaceTerminalMessage =
    std::variant<GuiWorkspaceTerminalCommand, GuiWorkspaceTerminalEvent>;

struct GuiWorkspaceTerminalEnvelope {
  std::string token;
  GuiWorkspaceTerminalMessage message;
  friend bool operator==(const GuiWorkspaceTerminalEnvelope&,
                         const GuiWorkspaceTerminalEnvelope&) = default;
};

// The whole line, final line feed included; an exit without a code writes "code":null.
base::Result<std::string> encode_gui_workspace_terminal_envelope(
    std::string_view token, const GuiWorkspaceTerminalMessage& message);

// One line, with or without its terminator; errors name the first fault and its position.
base::Result<GuiWorkspaceTerminalEnvelope> parse_gui_workspace_terminal_envelope(
    std::string_view line);

}  // namespace quillmox::gui_bridge
