#pragma once
// The elements of the queues that feed a mirrored session's relay writer, and the queues
// themselves with their bounds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui_bridge/workspace_terminal_line.hpp"
#include "relay_child/common/view_state.hpp"
#include "platform/async_queue.hpp"
#include "protocol/plain_msg.hpp"
#include "workspace/shell_event.hpp"

namespace quillmox::relay_child {

namespace outbound {
// The remote part of the agent's output.
struct PtyOutput {
  std::vector<std::uint8_t> bytes;
};
// A ready message, sent as it is.
struct Message {
  protocol::PlainMsg message;
};
// One event of the workspace shell, mirrored to the desktop and the app's terminal stream.
struct WorkspaceShell {
  workspace::ShellEvent event;
};
// The agent's exit: its code and, when it was ended by a signal or the like, how.
struct ProcessExit {
  std::uint32_t code = 0;
  std::optional<std::string> termination;
};
}  // namespace outbound

// In declaration order.
using RelayOutbound = std::variant<outbound::PtyOutput, outbound::Message, outbound::WorkspaceShell,
                                   outbound::ProcessExit>;

namespace writer_update {
struct Reconnected {};
struct Resume {
  protocol::ResumeV2 resume;
};
struct RenderAck {
  protocol::RenderAckV2 ack;
};
struct RequestSnapshot {
  protocol::RequestSnapshotV2 request;
};
struct RequestTranscript {
  protocol::RequestTranscriptV2 request;
};
struct Resize {
  protocol::ResizeEventV2 event;
  base::TerminalGrid pty_size;
};
struct TerminalStream {
  protocol::TerminalStreamV2 stream;
};
struct DesktopCommand {
  gui_bridge::GuiWorkspaceTerminalCommand command;
};
struct LocalResize {
  base::TerminalGrid pty_size;
};
struct EnterLocalMode {};
struct ResumeRelay {};
struct SizeChanged {};
struct ModeChanged {};
}  // namespace writer_update

// In declaration order.
using RelayWriterUpdate =
    std::variant<writer_update::Reconnected, writer_update::Resume, writer_update::RenderAck,
                 writer_update::RequestSnapshot, writer_update::RequestTranscript,
                 writer_update::Resize, writer_update::TerminalStream,
                 writer_update::DesktopCommand, writer_update::LocalResize,
                 writer_update::EnterLocalMode, writer_update::ResumeRelay,
                 writer_update::SizeChanged, writer_update::ModeChanged>;

// An item of `reconnect_signal`: reconnect the relay now.
struct ReconnectRequest {};

inline constexpr std::size_t kOutboundQueueCapacity = 256;

using OutboundQueue = platform::AsyncQueue<RelayOutbound>;
using WriterUpdateQueue = platform::AsyncQueue<RelayWriterUpdate>;
using ReconnectSignal = platform::AsyncQueue<ReconnectRequest>;

inline OutboundQueue make_outbound_queue() {
  return OutboundQueue::bounded(kOutboundQueueCapacity);
}
inline WriterUpdateQueue make_writer_update_queue() { return WriterUpdateQueue::unbounded(); }
inline ReconnectSignal make_reconnect_signal() { return ReconnectSignal::unbounded(); }

}  // namespace quillmox::relay_child
