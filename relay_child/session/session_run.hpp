#pragma once
// The running half of a mirrored session, entered once the app has been admitted: what the
// session entry hands over, the start-up grid, the project identity and the thread start-up
// error. Inside the session a grid is always a (cols, rows) pair; only the cells the PTY output
// pump reads without a lock (PackedGridCell, relay_child/common/view_state.hpp) keep it packed in
// one 32-bit word, all the same way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/poison_cell.hpp"
#include "cli/command_line/agent_profile.hpp"
#include "base/result.hpp"
#include "cli/command_line/target_command.hpp"
#include "gui_bridge/bridge_channels.hpp"
#include "platform/asio_fwd.hpp"
#include "relay_child/console/local_input_pump.hpp"
#include "relay_child/common/log.hpp"
#include "relay_child/session/periodic_tasks.hpp"
#include "relay_child/agent/process_statistics.hpp"
#include "relay_child/reader/relay_reader.hpp"
#include "secure_channel/secure_channel.hpp"
#include "secure_channel/secure_session.hpp"
#include "relay_child/common/view_state.hpp"
#include "relay_child/link/link_state.hpp"
#include "relay_child/link/transport.hpp"
#include "relay_child/session/workspace_shell_pump.hpp"
#include "relay_child/writer/writer_config.hpp"
#include "platform/pty.hpp"
#include "platform/runtime.hpp"
#include "platform/threads.hpp"

namespace quillmox::relay_child {

// Everything the session entry passes to session main for one admitted app. The link is shared
// with the writer and the reader, which are its users.
struct RelayHandover {
  RelaySink sink;      // of the current connection
  RelayStream stream;  // of the current connection
  cli::TargetCommand target;
  std::shared_ptr<LinkState> link;
};

// The hand-over of a fresh admission: the connection's two halves and a new LinkState.
RelayHandover make_relay_handover(
    RelayConnection connection, cli::TargetCommand target,
    std::shared_ptr<const secure_channel::SecureSession> secure_session,
    std::shared_ptr<const RelayConnectParams> connect_params,
    const secure_channel::SessionKeys& keys);

struct OutputThreadJoin {
  std::chrono::milliseconds limit{2000};  // after the agent's exit
  std::chrono::milliseconds poll{20};
};

// The session's timings (tests shrink them) and where it reads its environment.
struct SessionMainSettings {
  OutputThreadJoin output_join;
  // How long the relay writer may take to send the agent's exit before the session ends anyway.
  std::chrono::milliseconds writer_grace{5000};
  RelayWriterConfig writer;
  CliStatisticsSettings statistics;
  std::chrono::milliseconds reader_no_traffic = kRelayNoTrafficLimit;
  std::chrono::milliseconds ctrl_c_window = kCtrlCExitWindow;
  std::chrono::milliseconds status_line_period = kStatusLinePeriod;
  std::chrono::milliseconds resize_file_period = kResizeFilePeriod;
  // The bridge flag and size variables, the palette and the diagnostics switch.
  base::EnvLookup env = base::process_env;
  // The desktop's two channels, opened by the start-up; off unless given.
  gui_bridge::GuiBridgeChannels bridge;
};

// Runs the admitted session: starts the agent in a pseudo-terminal and everything that mirrors
// it, waits for the agent to exit, then shuts down in a fixed order. Only the agent's exit ends
// it; the result is the writer's error, or success.
platform::Awaitable<base::Status> run_relay_session_main(platform::Runtime& runtime,
                                                         RelayHandover handover,
                                                         SessionMainSettings settings = {});

// --- Start-up grid ---

inline constexpr base::TerminalGrid kFallbackStartupGrid{80, 24};

// QUILLMOX_GUI_BRIDGE_COLS and _ROWS when both read as numbers and neither is 0. Read once per
// session: they seed the desktop size and give the start-up grid.
std::optional<base::TerminalGrid> bridge_size_variables(
    const base::EnvLookup& env = base::process_env);

// With the desktop bridge on, its size variables become the desktop size.
void seed_desktop_size(DesktopSizeCell& desktop_size, bool bridge_enabled,
                       std::optional<base::TerminalGrid> bridge_size);

// The desktop size when it is known; else the bridge size variables, whether the bridge is on or
// not; else 80 x 24. The session clamps it (terminal_mirror::clamp_terminal_grid) for the PTY.
base::TerminalGrid startup_raw_grid(std::optional<base::TerminalGrid> desktop_size,
                                    std::optional<base::TerminalGrid> bridge_size);

// --- Project identity ---

struct ProjectIdentity {
  std::string root;        // the canonical project directory as text
  std::string project_id;  // 32 lowercase hex digits
  friend bool operator==(const ProjectIdentity&, const ProjectIdentity&) = default;
};

// The project directory (else the current one), canonicalised; the id is
// workspace::resolve_project_root's. Errors: pairing::resolve_project_dir's, "path was not found" /
// "permission denied" / "workspace I/O failed" when it cannot be canonicalised, "project root is
// not a directory".
base::Result<ProjectIdentity> project_identity(const cli::TargetCommand& target);

// --- Agent lines ---

// "Success" for code 0 without a termination, "Terminated by {}" with one, else
// "Exited with code {}".
std::string exit_status_display(const platform::ExitStatus& status);

// ["--model", "x"]: each item quoted; a backslash, a double quote or a control character inside
// written as a backslash escape (\n, \r, \t, \\, \", else \u{hex}).
std::string format_arg_list(const std::vector<std::string>& args);

// "cli started {program} {args} in PTY; waiting for app input".
std::string agent_started_line(const cli::TargetCommand& target);
// "size: initial PTY {cols}x{rows} (cols x rows) taken from the local terminal", whatever the
// source.
std::string initial_size_line(base::TerminalGrid grid);

// For the kind exactly "shell": an empty input line (CR LF), so the shell shows its prompt. A
// failure is a WARN line only. The Windows console host needs it; on a pseudo-terminal the shell
// prints its own prompt (with the prime the first screen would show more than one), so session
// main does not call it.
void prime_shell_prompt(const cli::AgentProfile& agent, platform::PtyWriter& writer,
                        const LogFunction& log);

// --- Threads ---

// Waits up to the limit for the PTY output pump to end, then joins it (ERROR "PTY output thread
// panicked: {}" when it ended abnormally); a thread still blocked is detached with a WARN line so
// the local terminal can be restored.
void join_pty_output_thread(platform::ResultThread& thread, const LogFunction& log,
                            OutputThreadJoin timing = {});

// "failed to spawn thread: {system error}".
base::Error thread_spawn_error(const base::Error& system_error);
// A session thread (output pump, input pump, resize watcher), or that error.
base::Result<std::thread> spawn_session_thread(std::function<void()> body);

}  // namespace quillmox::relay_child
