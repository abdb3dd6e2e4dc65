#pragma once
// The workspace shell's terminal, carried to the app as the terminal stream "workspace_shell":
// its own terminal core and the app's input stream, the handling of one inbound stream message,
// and the wrapping of the core's outgoing messages as stream messages.
#include <cstdint>
#include <variant>
#include <vector>

#include "terminal_mirror/terminal_core.hpp"
#include "protocol/input_stream.hpp"
#include "protocol/plain_msg.hpp"
#include "protocol/terminal_stream.hpp"
#include "protocol/terminal_wire_error.hpp"

namespace quillmox::terminal_mirror {

inline constexpr std::string_view kWorkspaceShellStreamId = "workspace_shell";

struct WorkspaceShellTerminal {
  TerminalCore core;
  protocol::InputTracker input;  // reports "legacy" while it holds no id
};

// A core with the built-in palette, run id "workspace_shell-run" and 4096 retained patches.
WorkspaceShellTerminal new_workspace_shell_terminal(std::uint16_t cols, std::uint16_t rows);

// What the caller does to the shell, in order. Resize carries the size as the app sent it.
struct WorkspaceShellAction {
  struct Input {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  struct Close {
    friend bool operator==(const Close&, const Close&) = default;
  };
  std::variant<Input, Resize, Close> value;
  friend bool operator==(const WorkspaceShellAction&, const WorkspaceShellAction&) = default;
};

struct WorkspaceShellAnswer {
  std::vector<WorkspaceShellAction> actions;
  std::vector<protocol::TerminalStreamV2> replies;
};

template <class T>
using StreamResult = tl::expected<T, protocol::AppTerminalWireError>;

// One message from the app on a terminal stream. On an error nothing is to be done and nothing
// sent; the terminal stays usable (only an adopted input-stream id has changed).
StreamResult<WorkspaceShellAnswer> handle_workspace_shell_stream_message(
    WorkspaceShellTerminal& terminal, protocol::TerminalStreamV2 message);

// The messages as "workspace_shell" stream messages, in order; the unsupported-message error at
// the first one that has no stream form.
StreamResult<std::vector<protocol::TerminalStreamV2>> wrap_terminal_stream_messages(
    std::vector<protocol::PlainMsg> messages);

// `messages` with one terminal_patch_v2 appended per patch, in order.
std::vector<protocol::PlainMsg> append_patch_messages(
    std::vector<protocol::PlainMsg> messages, std::vector<protocol::TerminalPatchV2> patches);

}  // namespace quillmox::terminal_mirror
