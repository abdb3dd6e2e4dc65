#pragma once
// The relay writer as logic without sockets: it owns the session's terminal core and the send
// path, and turns each piece of work (a new sink, CLI status, the two timers, an outbound item, a
// control update) into a batch of messages, gates it on the connection and the app's resume,
// seals it under the sending channel's lock and sends it under the rate limit. The asynchronous
// loop around it (writer_loop.hpp) only picks the next piece of work. One file per role:
// writer.cpp (start and the sources), writer_batch.cpp (batching, sealing, the rate limit),
// writer_resync.cpp (resync and resize), writer_local_mode.cpp (LocalMode in and out) and
// writer_shell_mirror.cpp (the workspace shell and the desktop's commands).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/asio_fwd.hpp"
#include "relay_child/link/link_state.hpp"
#include "relay_child/common/session_queues.hpp"
#include "relay_child/common/view_state.hpp"
#include "relay_child/writer/writer_config.hpp"
#include "relay_child/writer/writer_ports.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "terminal_mirror/workspace_shell_stream.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::relay_child {

inline constexpr std::string_view kRunIdAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::size_t kRunIdLength = 4;

// What the writer shares with the session's other tasks and threads: the link it seals and sends
// on, and the view (the mode, the snapshot flag).
struct WriterShared {
  std::shared_ptr<LinkState> link;
  std::shared_ptr<ViewState> view;
};

// The writer's start values.
struct WriterStart {
  std::string project_path;
  std::optional<std::string> project_id;
  std::optional<std::string>
      diagnostics_label;  // the session kind, when terminal diagnostics are on
  protocol::PaletteState palette;
  base::TerminalGrid initial_grid;
  bool screen_frame_mode = false;
};

// The workspace shell being mirrored, with its own terminal.
struct ShellStream {
  std::optional<std::string> shell_id;
  std::optional<terminal_mirror::WorkspaceShellTerminal> terminal;
};

// Owned by the writer's task, never shared.
struct WriterState {
  explicit WriterState(terminal_mirror::TerminalCore start_core) : core(std::move(start_core)) {}
  terminal_mirror::TerminalCore core;
  ShellStream shell_stream;
  std::unique_ptr<FrameSink> sink;
  std::vector<std::uint8_t> pending_output;
  std::optional<WriterInstant> flush_deadline;
  std::optional<WriterInstant> settle_started;
  std::optional<WriterInstant> settle_deadline;
  // When the quiet writer gives back its spare memory; set by the loop once work is done.
  std::optional<WriterInstant> idle_release_deadline;
  double send_tokens = 0;
  WriterInstant last_refill{};
  std::vector<protocol::PlainMsg> outgoing;
  bool announce_metadata = true;
  bool reset_pending = false;
  bool local = false;
  bool screen_changed_while_local = false;
};

// Whether the piece of work ended the writer (with success).
enum class WriterFlow : std::uint8_t { kRunning, kFinished };
using WriterStep = base::Result<WriterFlow>;

// 4 characters of the alphabet, each at (random byte mod 62).
base::Result<std::string> make_terminal_run_id(
    const std::function<base::Status(std::span<std::uint8_t>)>& random);

// Feeds the pending bytes (clearing the deadline either way) and gives the core's messages, then
// its patches; one terminal_patch_diag line per patch when the label is present.
terminal_mirror::CoreResult<std::vector<protocol::PlainMsg>> flush_pending_output(
    std::vector<std::uint8_t>& pending_output, std::optional<WriterInstant>& flush_deadline,
    terminal_mirror::TerminalCore& core, const std::optional<std::string>& label,
    const WriterLog& log);

// Whether the message may reach an app that has not resumed on the current connection.
bool passes_before_resume(protocol::PlainMsgKind kind);

class RelayWriter {
 public:
  static base::Result<std::unique_ptr<RelayWriter>> create(RelayWriterConfig config,
                                                           WriterStart start, WriterShared shared,
                                                           WriterPorts ports,
                                                           std::unique_ptr<FrameSink> first_sink);

  // The six sources' work. Each builds `outgoing` and sends it, except the new sink.
  void on_new_sink(std::unique_ptr<FrameSink> sink);
  platform::Awaitable<WriterStep> on_cli_status(protocol::CliStatus status);
  platform::Awaitable<WriterStep> on_flush_timer();
  platform::Awaitable<WriterStep> on_settle_timer();
  // Arms the idle release `idle_release_delay` from now (the loop calls it when work is done and
  // nothing else is ready).
  void arm_idle_release();
  // The idle release: the core's spare capacity and the writer's buffers, then the free heap.
  // Sends nothing and changes nothing the wire form holds.
  void on_idle_release_timer();
  platform::Awaitable<WriterStep> on_outbound(RelayOutbound item);
  platform::Awaitable<WriterStep> on_update(RelayWriterUpdate update);

  const WriterState& state() const { return state_; }
  WriterState& state_for_test() { return state_; }
  const RelayWriterConfig& config() const { return config_; }

 private:
  RelayWriter(RelayWriterConfig config, WriterStart start, WriterShared shared, WriterPorts ports,
              terminal_mirror::TerminalCore core, std::unique_ptr<FrameSink> first_sink);

  // ---- Batching and sealing (writer_batch.cpp) ----
  platform::Awaitable<WriterStep> send_batch();
  // The sealed frame, or nothing when the message was too large and is dropped. Given
  // `opening_metadata` (while connected), a channel that has sealed nothing yet gets the metadata
  // sealed before the message, into it.
  base::Result<std::optional<std::vector<std::uint8_t>>> seal(
      const protocol::PlainMsg& message,
      std::optional<std::vector<std::uint8_t>>* opening_metadata);
  // Sends one sealed frame to the current sink (none: dropped); `message` is what it carries.
  platform::Awaitable<void> send_frame(std::vector<std::uint8_t> frame,
                                       const protocol::PlainMsg& message);
  protocol::PlainMsg metadata_message() const;
  platform::Awaitable<void> take_send_tokens(std::size_t length);
  void on_send_failure(const base::Error& error, bool reset_snapshot);
  bool app_has_resumed();

  // ---- Helpers of the handlers (writer.cpp) ----
  base::Status flush_into_outgoing();
  void mark_screen_changed(const std::vector<protocol::PlainMsg>& messages);
  void log(std::string_view level, std::string_view message) const;

  // ---- Outbound items (writer.cpp) ----
  platform::Awaitable<WriterStep> on_pty_output(std::vector<std::uint8_t> bytes);
  platform::Awaitable<WriterStep> on_process_exit(const outbound::ProcessExit& exit);

  // ---- Resync and resize (writer_resync.cpp) ----
  struct InlineFlush {
    std::vector<protocol::PlainMsg> patches;
  };
  base::Result<InlineFlush> inline_flush();
  base::Result<std::vector<protocol::PlainMsg>> build_reset_snapshot_messages();
  // Flushes (the patches it makes are retained, not answered), then gives what must go out
  // before any other answer: the reset snapshot when one is owed; nothing otherwise.
  base::Result<std::optional<std::vector<protocol::PlainMsg>>> flush_owed_messages();
  platform::Awaitable<WriterStep> on_reconnected();
  platform::Awaitable<WriterStep> on_resume(const protocol::ResumeV2& resume);
  void on_render_ack(const protocol::RenderAckV2& ack);
  platform::Awaitable<WriterStep> on_request_snapshot();
  platform::Awaitable<WriterStep> on_request_transcript(
      const protocol::RequestTranscriptV2& request);
  platform::Awaitable<WriterStep> on_resize(const writer_update::Resize& resize);
  platform::Awaitable<WriterStep> on_local_resize(base::TerminalGrid size);
  void on_size_changed();
  base::Status resize_pty(base::TerminalGrid size, bool local);

  // ---- LocalMode (writer_local_mode.cpp) ----
  platform::Awaitable<WriterStep> on_enter_local_mode();
  platform::Awaitable<WriterStep> on_resume_relay();
  void on_mode_changed();

  // ---- The workspace shell mirror (writer_shell_mirror.cpp) ----
  platform::Awaitable<WriterStep> on_workspace_shell(workspace::ShellEvent event);
  platform::Awaitable<WriterStep> on_terminal_stream(protocol::TerminalStreamV2 message);
  platform::Awaitable<WriterStep> on_desktop_command(
      const gui_bridge::GuiWorkspaceTerminalCommand& command);

  RelayWriterConfig config_;
  WriterStart start_;
  WriterShared shared_;
  WriterPorts ports_;
  WriterState state_;
};

// The workspace shell's messages for the app (stream "workspace_shell") for one shell event. The
// mirrored shell changes only when the event was handled in full.
base::Result<std::vector<protocol::TerminalStreamV2>> apply_workspace_shell_event(
    ShellStream& stream, const workspace::ShellEvent& event);

}  // namespace quillmox::relay_child
