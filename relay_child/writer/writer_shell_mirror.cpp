// The workspace shell inside the writer: its events go to the desktop and, as the terminal
// stream "workspace_shell", to the app; the app's stream messages and the desktop's commands
// become shell operations. Nothing the app or the desktop sends here stops the writer: faults
// are logged and the message dropped.
#include "relay_child/writer/writer.hpp"

#include <boost/asio/awaitable.hpp>
#include "terminal_mirror/snapshot.hpp"

namespace quillmox::relay_child {
namespace {

using protocol::PlainMsg;
using protocol::TerminalStreamV2;

// Turns the wrapping error into a base::Error that keeps only its text, so every fault in this
// file's stream building reaches the callers as one error type.
base::Result<std::vector<TerminalStreamV2>> wrapped(std::vector<PlainMsg> messages) {
  auto stream = terminal_mirror::wrap_terminal_stream_messages(std::move(messages));
  if (!stream) return base::fail(stream.error().message());
  return std::move(*stream);
}

// Builds a fresh terminal of the shell's size and the messages of its first snapshot. The work is
// done on a local terminal and the stream is changed only after both fallible steps succeed, so a
// failure leaves the shell mirrored before in place. On success the new shell replaces it.
base::Result<std::vector<TerminalStreamV2>> start_stream(ShellStream& stream,
                                                         const protocol::ShellDescriptor& shell) {
  terminal_mirror::WorkspaceShellTerminal terminal =
      terminal_mirror::new_workspace_shell_terminal(shell.cols, shell.rows);
  auto snapshot =
      build_snapshot_messages(terminal.core, false, scrollback_window_rows(terminal.core));
  if (!snapshot) return base::fail(std::move(snapshot.error().message));
  QM_TRY_ASSIGN(auto messages, wrapped(std::move(*snapshot)));
  stream.shell_id = shell.shell_id;
  stream.terminal = std::move(terminal);
  return messages;
}

// Needs a live terminal as well as an equal id, so callers may use stream.terminal once this
// returns true.
bool mirrors(const ShellStream& stream, const std::string& shell_id) {
  return stream.terminal && stream.shell_id == shell_id;
}

// Whatever is neither Started nor Output is taken to be Exit, and std::get throws if it is not, so
// a new event alternative needs its own branch here.
gui_bridge::GuiWorkspaceTerminalEvent desktop_event_of(const workspace::ShellEvent& event) {
  using namespace workspace::shell_event;
  if (const auto* started = std::get_if<Started>(&event))
    return gui_bridge::TerminalStarted{started->descriptor.shell_id};
  if (const auto* output = std::get_if<Output>(&event))
    return gui_bridge::TerminalOutput{output->shell_id, output->bytes};
  const auto& exit = std::get<Exit>(event);
  return gui_bridge::TerminalExit{exit.shell_id, exit.code};
}

std::vector<PlainMsg> as_messages(std::vector<TerminalStreamV2> stream) {
  std::vector<PlainMsg> out;
  out.reserve(stream.size());
  for (auto& message : stream) out.push_back(PlainMsg{std::move(message)});
  return out;
}

}  // namespace

// Moves the mirror along by one event and returns what the app should be told. Events of a shell
// other than the mirrored one give an empty list, not an error: with shell "a" mirrored, output of
// "b" changes nothing. A Started event is taken unconditionally and switches the mirror to that
// shell.
base::Result<std::vector<TerminalStreamV2>> apply_workspace_shell_event(
    ShellStream& stream, const workspace::ShellEvent& event) {
  using namespace workspace::shell_event;
  if (const auto* started = std::get_if<Started>(&event))
    return start_stream(stream, started->descriptor);
  if (const auto* output = std::get_if<Output>(&event)) {
    if (!mirrors(stream, output->shell_id)) return std::vector<TerminalStreamV2>{};
    auto fed = feed_terminal_output(stream.terminal->core, output->bytes);
    if (!fed) return base::fail(std::move(fed.error().message));
    return wrapped(
        terminal_mirror::append_patch_messages(std::move(fed->messages), std::move(fed->patches)));
  }
  const auto& exit = std::get<Exit>(event);
  if (!mirrors(stream, exit.shell_id)) return std::vector<TerminalStreamV2>{};
  // Terminal and id are cleared together, so late output of this shell no longer matches and
  // on_terminal_stream is free to adopt another one.
  stream.terminal.reset();
  stream.shell_id.reset();
  return std::vector<TerminalStreamV2>{
      TerminalStreamV2{std::string(terminal_mirror::kWorkspaceShellStreamId),
                       {protocol::TerminalStreamMessageV2::Exit{exit.code}}}};
}

boost::asio::awaitable<WriterStep> RelayWriter::on_workspace_shell(workspace::ShellEvent event) {
  // The desktop is told before the mirror is touched, so a fault in the app's stream cannot cost
  // it the event.
  if (ports_.desktop_event) ports_.desktop_event(desktop_event_of(event));
  auto messages = apply_workspace_shell_event(state_.shell_stream, event);
  if (!messages) {
    log("WARN", "workspace shell stream dropped an event: " + messages.error().full_text());
    co_return WriterFlow::kRunning;
  }
  // The model was fed above even with streams off, which keeps it current; only the messages for
  // the app are discarded then.
  if (shared_.link->terminal_streams_enabled()) state_.outgoing = as_messages(std::move(*messages));
  co_return co_await send_batch();
}

// Runs one app message against the mirrored terminal, which yields actions for the shell service
// and replies for the app. The actions run first, in order, and the replies go out only if all of
// them succeed.
boost::asio::awaitable<WriterStep> RelayWriter::on_terminal_stream(TerminalStreamV2 message) {
  if (!shared_.link->terminal_streams_enabled()) co_return WriterFlow::kRunning;
  ShellStream& stream = state_.shell_stream;
  if (!stream.terminal) {
    // The app speaks first: mirror the first listed shell, without sending its start snapshot.
    const std::vector<protocol::ShellDescriptor> shells = ports_.service->list_shells();
    if (!shells.empty()) {
      auto adopted =
          apply_workspace_shell_event(stream, workspace::shell_event::Started{shells.front()});
      if (!adopted)
        log("WARN",
            "workspace shell stream could not adopt a shell: " + adopted.error().full_text());
    }
    // Covers both an empty shell list and a failed adoption; past this line the terminal can be
    // dereferenced.
    if (!stream.terminal) co_return WriterFlow::kRunning;
  }
  auto answer = handle_workspace_shell_stream_message(*stream.terminal, std::move(message));
  if (!answer) {
    log("WARN", "workspace shell stream dropped a message: " + answer.error().message());
    co_return WriterFlow::kRunning;
  }
  for (const terminal_mirror::WorkspaceShellAction& action : answer->actions) {
    workspace::ShellStatus done = std::visit(
        [this](const auto& a) -> workspace::ShellStatus {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, terminal_mirror::WorkspaceShellAction::Input>) {
            return ports_.service->write_active_shell_input(a.bytes);
          } else if constexpr (std::is_same_v<A, terminal_mirror::WorkspaceShellAction::Resize>) {
            return ports_.service->resize_active_shell(a.cols, a.rows);
          } else {
            // Every action that is neither Input nor Resize ends up here and closes the shell, so
            // a new action type must get its own branch above.
            return ports_.service->close_active_shell();
          }
        },
        action.value);
    if (!done) {
      log("WARN", "workspace shell action failed: " + done.error().message);
      co_return WriterFlow::kRunning;  // the remaining actions and the replies are dropped
    }
  }
  state_.outgoing = as_messages(std::move(answer->replies));
  co_return co_await send_batch();
}

// Unlike a failed action in on_terminal_stream, a failed command here is logged and the batch is
// still sent.
boost::asio::awaitable<WriterStep> RelayWriter::on_desktop_command(
    const gui_bridge::GuiWorkspaceTerminalCommand& command) {
  workspace::ShellStatus done = std::visit(
      [this](const auto& c) -> workspace::ShellStatus {
        using C = std::decay_t<decltype(c)>;
        workspace::WorkspaceService& service = *ports_.service;
        if constexpr (std::is_same_v<C, gui_bridge::TerminalAttach>) {
          // The desktop learns of a new shell from the Started event the shell pump delivers.
          auto shell = service.ensure_workspace_shell(80, 24);
          // Only the error is of use here; the returned shell is dropped.
          if (!shell) return tl::unexpected(std::move(shell).error());
          return {};
        } else if constexpr (std::is_same_v<C, gui_bridge::TerminalDetach>) {
          // Detaching makes no service call, so the shell is left as it is.
          return {};
        } else if constexpr (std::is_same_v<C, gui_bridge::TerminalInput>) {
          return service.write_active_shell_input(c.bytes);
        } else if constexpr (std::is_same_v<C, gui_bridge::TerminalResize>) {
          return service.resize_active_shell(c.cols, c.rows);
        } else {
          return service.close_active_shell();
        }
      },
      command);
  if (!done) log("WARN", "desktop workspace terminal command failed: " + done.error().message);
  co_return co_await send_batch();
}

}  // namespace quillmox::relay_child
