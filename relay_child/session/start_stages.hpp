#pragma once
// The stages of a session's start-up, in the order start_session runs them, and what they hand
// on. Each stage puts what it makes into the RunningSession as it makes it, so that a failure
// leaves everything started so far running, and the rest released once start-up returns.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/command_line/agent_profile.hpp"
#include "platform/input_queue.hpp"
#include "platform/pty.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"
#include "platform/threads.hpp"
#include "relay_child/common/log.hpp"
#include "relay_child/common/pty_cells.hpp"
#include "relay_child/common/session_queues.hpp"
#include "relay_child/common/view_state.hpp"
#include "relay_child/console/console.hpp"
#include "relay_child/console/input_filter.hpp"
#include "relay_child/link/transport.hpp"
#include "relay_child/session/session_run.hpp"
#include "terminal_mirror/palette.hpp"
#include "workspace/service.hpp"

namespace quillmox::relay_child {

inline void log_line(std::string_view level, std::string_view message) {
  log_message(level, message);
}

// What supervision and shutdown need of what start-up made. Everything else start-up made is
// held only by the threads and tasks that use it.
struct RunningSession {
  std::string program;  // as the target gives it, for the exit line
  std::optional<platform::PtyChild> child;
  std::shared_ptr<platform::InputQueue> agent_input;
  std::shared_ptr<PtyMasterCell> pty_master_cell;
  std::shared_ptr<ChildKillerCell> child_killer_cell;
  std::shared_ptr<ConsoleTitleState> console_title_state;
  // Session main's own senders: the outbound one goes right after the agent's exit is queued,
  // the other three only at the end, so their consumers never see them close while it runs.
  std::optional<platform::QueueSender<RelayOutbound>> outbound;
  std::optional<platform::QueueSender<RelayWriterUpdate>> writer_updates;
  std::optional<platform::QueueSender<ReconnectRequest>> reconnect;
  std::optional<platform::QueueSender<RelaySink>> relay_sinks;
  std::optional<platform::ResultThread> output_thread;
  std::optional<platform::TaskHandle<void>> status_line;
  std::optional<platform::TaskHandle<void>> shell_pump;
  std::optional<platform::TaskHandle<void>> desktop_pump;
  std::optional<platform::TaskHandle<void>> resize_watch;  // only where the desktop names a file
  std::optional<platform::TaskHandle<base::Status>> writer;
  std::optional<platform::TaskHandle<base::Status>> reader;
  std::shared_ptr<workspace::WorkspaceService> service;
};

// What the stages hand on to the later ones; it lives until start-up returns. The first group is
// known before the agent starts (begin_startup), the rest is filled in stage by stage.
struct SessionStartup {
  platform::Runtime& runtime;
  RelayHandover& handover;
  const SessionMainSettings& settings;
  const cli::AgentProfile& agent;  // of the target's kind
  bool bridge = false;             // the desktop bridge is on
  boost::asio::any_io_executor executor;
  terminal_mirror::DetectedPalettes palettes;
  DesktopSizeCell& desktop_size;
  base::TerminalGrid raw_grid;  // as read, for the status line and the local view
  base::TerminalGrid grid;      // clamped, for the pseudo-terminal
  StatusLabels labels;

  std::optional<std::uint32_t> agent_pid{};  // start_agent
  // make_shared_state, in its fixed order; the relay sink queue is made with them.
  WriterUpdateQueue writer_update_queue = make_writer_update_queue();
  ReconnectSignal reconnect = make_reconnect_signal();
  OutboundQueue outbound_queue = make_outbound_queue();
  std::shared_ptr<MouseModeCell> mouse_mode_state{};
  std::optional<terminal_mirror::TerminalPalette> filter_palette{};
  std::shared_ptr<ViewState> view{};
  RelaySinkQueue relay_sink_queue = RelaySinkQueue::unbounded();
  ProjectIdentity identity{};                      // start_workspace
  std::optional<std::string> diagnostics_label{};  // start_relay_writer
};

// The agent's pseudo-terminal once the agent runs in it.
struct AgentPty {
  platform::PtyMaster master;
  platform::PtyReader output;
  platform::PtyWriter input;
  platform::ChildKiller killer;
};

// Start-up after the console mode (the caller's): the stages below, in order.
base::Status start_session(platform::Runtime& runtime, RelayHandover& handover,
                           const SessionMainSettings& settings, RunningSession& s);

// The palettes, the desktop size seeded, the start-up grid and the status labels; draws the
// first status line.
SessionStartup begin_startup(platform::Runtime& runtime, RelayHandover& handover,
                             const SessionMainSettings& settings);

// Opens the pseudo-terminal, spawns the agent in it and takes the terminal's two ends.
base::Result<AgentPty> start_agent(SessionStartup& startup, RunningSession& s);

// The agent's input queue, the PTY cells, the console title and mouse-mode states and the view.
base::Status make_shared_state(SessionStartup& startup, AgentPty& pty, RunningSession& s);

// The status-line ticker, the PTY output pump, the local input pump (console or bridge) and the
// resize-file watcher (bridge only).
base::Status start_pumps(SessionStartup& startup, platform::PtyReader output, RunningSession& s);

// The project's workspace service, its shell pump and the desktop command pump.
base::Status start_workspace(SessionStartup& startup, RunningSession& s);

// The relay writer task on the hand-over's sink.
void start_relay_writer(SessionStartup& startup, RunningSession& s);

// The relay reader task on the hand-over's stream.
void start_relay_reader(SessionStartup& startup, RunningSession& s);

}  // namespace quillmox::relay_child
