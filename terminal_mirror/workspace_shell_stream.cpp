/*
 * Answers the app's messages for the workspace shell's terminal. A message is checked for its
 * stream id and then dispatched by type to a handler, which updates the terminal core or the input
 * tracker. The answer pairs actions for the caller to perform on the shell with replies wrapped
 * for the same stream. Failures come back as wire errors, without any actions.
 */
#include "terminal_mirror/workspace_shell_stream.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "terminal_mirror/resume.hpp"
#include "terminal_mirror/snapshot.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::AppTerminalWireError;
using protocol::PlainMsg;
using protocol::TerminalStreamMessageV2;
using protocol::TerminalStreamV2;
using Message = TerminalStreamMessageV2;

tl::unexpected<AppTerminalWireError> unsupported() {
  return tl::unexpected(AppTerminalWireError{AppTerminalWireError::UnsupportedInboundMessage{}});
}

// The core's replies, and the actions decided before them, as the handler's answer.
StreamResult<WorkspaceShellAnswer> answer(std::vector<WorkspaceShellAction> actions,
                                          CoreResult<std::vector<PlainMsg>> replies) {
  // An error from the core discards the actions already decided, so the caller never acts on a
  // message that failed.
  if (!replies) return tl::unexpected(AppTerminalWireError{std::move(replies).error()});
  auto wrapped = wrap_terminal_stream_messages(std::move(*replies));
  if (!wrapped) return tl::unexpected(std::move(wrapped).error());
  return WorkspaceShellAnswer{std::move(actions), std::move(*wrapped)};
}

// Visits one message by mutable reference, so an overload may move data out of it. The exact
// overloads win over the template, which catches every remaining type.
struct Handler {
  WorkspaceShellTerminal& terminal;

  StreamResult<WorkspaceShellAnswer> operator()(protocol::RenderAckV2& ack) {
    // An acknowledgement changes only the core and gets an empty answer.
    apply_render_ack(terminal.core, ack);
    return WorkspaceShellAnswer{};
  }
  StreamResult<WorkspaceShellAnswer> operator()(protocol::RequestSnapshotV2&) {
    return answer({}, build_full_snapshot_messages(terminal.core, true));
  }
  StreamResult<WorkspaceShellAnswer> operator()(protocol::ResumeV2& resume) {
    // The app's input acknowledgement is applied before the resume is attempted, so it counts even
    // if the resume fails.
    protocol::raise_acknowledged(terminal.input, resume.input_stream_id, resume.last_input_ack);
    auto replies = resume_terminal_stream(terminal.core, resume);
    if (!replies) return answer({}, std::move(replies));
    std::vector<PlainMsg> messages;
    messages.reserve(replies->size() + 1);
    // The acceptance goes first and is derived from the replies, so it must be built before the
    // loop moves them away.
    messages.push_back(PlainMsg{resume_accepted_for(terminal.core, *replies)});
    for (auto& m : *replies) messages.push_back(std::move(m));
    return answer({}, std::move(messages));
  }
  StreamResult<WorkspaceShellAnswer> operator()(Message::Input& input) {
    // The id is adopted before any sequence check, so it stays adopted even when the input is
    // refused for a gap.
    protocol::replace_string_if_changed(terminal.input, input.input_stream_id);
    std::uint64_t& highest = terminal.input.highest_contiguous_seq;
    std::vector<WorkspaceShellAction> actions;
    // With 7 as the highest number, input 8 is accepted, 7 or lower is a repeat that is
    // acknowledged without being typed again, and 9 fails with a gap that names 8 as expected.
    if (input.input_seq > highest) {
      if (highest == kU64Max || input.input_seq != highest + 1) {
        return tl::unexpected(AppTerminalWireError{
            AppTerminalWireError::InputGap{saturating_next(highest), input.input_seq}});
      }
      highest = input.input_seq;
      actions.push_back({WorkspaceShellAction::Input{std::move(input.bytes)}});
    }
    // `highest` refers to the tracker's own field, so the acknowledgement includes an input
    // accepted just above.
    const protocol::InputAckV2 ack{std::string(terminal.input.reported_stream_id()), highest};
    return answer(std::move(actions), std::vector<PlainMsg>{PlainMsg{ack}});
  }
  StreamResult<WorkspaceShellAnswer> operator()(protocol::ResizeEventV2& resize) {
    protocol::raise_acknowledged(terminal.input, resize.input_stream_id, resize.last_input_ack);
    // The shell's resize is queued first but reaches the caller only if the core's resize
    // succeeds.
    std::vector<WorkspaceShellAction> actions{
        {WorkspaceShellAction::Resize{resize.cols, resize.rows}}};
    return answer(std::move(actions), apply_remote_resize(terminal.core, resize, false));
  }
  StreamResult<WorkspaceShellAnswer> operator()(Message::Exit&) {
    // Closing is left to the caller; the core is not touched and nothing is sent back.
    return WorkspaceShellAnswer{{{WorkspaceShellAction::Close{}}}, {}};
  }
  // What only the relay child sends: snapshot, patch, resume_accepted, input_ack, resize_ack.
  template <class SentByUs>
  StreamResult<WorkspaceShellAnswer> operator()(SentByUs&) {
    return unsupported();
  }
};

// A PlainMsg's stream form, when it has one.
struct StreamForm {
  template <class T>
  std::optional<Message> operator()(T&& payload) const {
    using P = std::decay_t<T>;
    // The choice is made at compile time for each payload type. A type missing from this list
    // still compiles, but wrapping it fails at run time.
    if constexpr (std::is_same_v<P, protocol::ResumeAcceptedV2> ||
                  std::is_same_v<P, protocol::TerminalSnapshotV2> ||
                  std::is_same_v<P, protocol::TerminalPatchV2> ||
                  std::is_same_v<P, protocol::InputAckV2> ||
                  std::is_same_v<P, protocol::ResizeAckV2>) {
      return Message{std::forward<T>(payload)};
    } else {
      return std::nullopt;
    }
  }
};

}  // namespace

WorkspaceShellTerminal new_workspace_shell_terminal(std::uint16_t cols, std::uint16_t rows) {
  // The input tracker starts empty, so a first input must carry the number that follows its
  // initial count.
  const TerminalCoreConfig config{
      std::string(kWorkspaceShellStreamId) + "-run", 4096, {cols, rows}};
  return WorkspaceShellTerminal{new_terminal_core_default_palette(config), {}};
}

StreamResult<WorkspaceShellAnswer> handle_workspace_shell_stream_message(
    WorkspaceShellTerminal& terminal, TerminalStreamV2 message) {
  // The check comes before dispatch, so a message for another stream changes nothing here.
  if (message.stream_id != kWorkspaceShellStreamId) {
    return tl::unexpected(
        AppTerminalWireError{AppTerminalWireError::WrongStream{std::move(message.stream_id)}});
  }
  return std::visit(Handler{terminal}, message.message.value);
}

StreamResult<std::vector<TerminalStreamV2>> wrap_terminal_stream_messages(
    std::vector<PlainMsg> messages) {
  std::vector<TerminalStreamV2> wrapped;
  wrapped.reserve(messages.size());
  for (auto& m : messages) {
    auto form = std::visit(StreamForm{}, std::move(m.value));
    // One message without a stream form fails the whole batch, and those wrapped before it are
    // dropped.
    if (!form) return unsupported();
    wrapped.push_back(TerminalStreamV2{std::string(kWorkspaceShellStreamId), std::move(*form)});
  }
  return wrapped;
}

std::vector<PlainMsg> append_patch_messages(std::vector<PlainMsg> messages,
                                            std::vector<protocol::TerminalPatchV2> patches) {
  // Reserves for both lists at once, so appending the patches does not reallocate.
  messages.reserve(messages.size() + patches.size());
  for (auto& patch : patches) messages.push_back(PlainMsg{std::move(patch)});
  return messages;
}

}  // namespace quillmox::terminal_mirror
