// Start-up: the sequence of its stages (start_stages.hpp), the first of them, and the helpers
// the stages share.
#include "relay_child/session/session_run.hpp"

#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "gui_bridge/bridge_settings.hpp"
#include "relay_child/console/console.hpp"
#include "pairing/pairing.hpp"
#include "platform/threads.hpp"
#include "relay_child/session/start_stages.hpp"
#include "terminal_mirror/grid_clamp.hpp"
#include "terminal_mirror/palette.hpp"
#include "workspace/project_root.hpp"

namespace quillmox::relay_child {

// Runs the stages in dependency order: the PTY that start_agent opens feeds make_shared_state, and
// only then is its output moved into start_pumps. The first stage to fail returns at once and
// leaves `s` partly filled; run_relay_session_main then drops it and restores the console mode.
// The writer and reader stages return nothing, so neither can fail the start-up.
base::Status start_session(platform::Runtime& runtime, RelayHandover& handover,
                           const SessionMainSettings& settings, RunningSession& s) {
  SessionStartup startup = begin_startup(runtime, handover, settings);
  QM_TRY_ASSIGN(AgentPty pty, start_agent(startup, s));
  QM_TRY(make_shared_state(startup, pty, s));
  QM_TRY(start_pumps(startup, std::move(pty.output), s));
  QM_TRY(start_workspace(startup, s));
  start_relay_writer(startup, s);
  start_relay_reader(startup, s);
  return {};
}

SessionStartup begin_startup(platform::Runtime& runtime, RelayHandover& handover,
                             const SessionMainSettings& settings) {
  const cli::TargetCommand& target = handover.target;
  const bool bridge = gui_bridge::gui_bridge_enabled(settings.env);
  const terminal_mirror::DetectedPalettes palettes =
      terminal_mirror::detect_terminal_palette(bridge, settings.env);

  // The cell must be seeded before it is loaded for the raw grid. With the bridge on and variables
  // of 120 and 40, the store makes the load return 120x40. With the bridge off nothing is stored,
  // yet the same variables still beat the fallback if the cell is empty.
  DesktopSizeCell& desktop_size = desktop_size_cell();
  const std::optional<base::TerminalGrid> bridge_size = bridge_size_variables(settings.env);
  seed_desktop_size(desktop_size, bridge, bridge_size);
  const base::TerminalGrid raw_grid = startup_raw_grid(desktop_size.load(), bridge_size);

  // Both grids are kept: the raw one is what the status line is drawn with, the clamped one is for
  // the PTY.
  SessionStartup startup{
      .runtime = runtime,
      .handover = handover,
      .settings = settings,
      .agent = cli::agent_profile(target.kind.str()),
      .bridge = bridge,
      .executor = runtime.executor(),
      .palettes = palettes,
      .desktop_size = desktop_size,
      .raw_grid = raw_grid,
      .grid = terminal_mirror::clamp_terminal_grid(raw_grid),
      .labels = resolve_status_labels(target),
  };
  draw_status_line_sized(false, raw_grid, startup.labels);
  return startup;
}

RelayHandover make_relay_handover(
    RelayConnection connection, cli::TargetCommand target,
    std::shared_ptr<const secure_channel::SecureSession> secure_session,
    std::shared_ptr<const RelayConnectParams> connect_params,
    const secure_channel::SessionKeys& keys) {
  // The values follow the field order of RelayHandover: sink, stream, target, link. A new field
  // there must be matched here.
  return RelayHandover{
      std::move(connection.sink), std::move(connection.stream), std::move(target),
      std::make_shared<LinkState>(std::move(secure_session), std::move(connect_params), keys)};
}

std::optional<base::TerminalGrid> bridge_size_variables(const base::EnvLookup& env) {
  auto cols = gui_bridge::env_u16("QUILLMOX_GUI_BRIDGE_COLS", env);
  auto rows = gui_bridge::env_u16("QUILLMOX_GUI_BRIDGE_ROWS", env);
  // The pair counts only as a whole: 120 columns with the rows unset, unreadable or 0 gives no
  // grid at all, rather than half of one.
  if (!cols || !rows || *cols == 0 || *rows == 0) return std::nullopt;
  return base::TerminalGrid{*cols, *rows};
}

void seed_desktop_size(DesktopSizeCell& desktop_size, bool bridge_enabled,
                       std::optional<base::TerminalGrid> bridge_size) {
  // Otherwise the cell keeps whatever it already held; it is not cleared.
  if (bridge_enabled && bridge_size) desktop_size.store(*bridge_size);
}

base::TerminalGrid startup_raw_grid(std::optional<base::TerminalGrid> desktop_size,
                                    std::optional<base::TerminalGrid> bridge_size) {
  return desktop_size.value_or(bridge_size.value_or(kFallbackStartupGrid));
}

base::Result<ProjectIdentity> project_identity(const cli::TargetCommand& target) {
  namespace fs = std::filesystem;
  QM_TRY_ASSIGN(const fs::path directory, pairing::resolve_project_dir(target.project));
  std::error_code error;
  // A failure here is not returned: the directory goes on as it was resolved, and
  // resolve_project_root gets to report what is wrong with it.
  fs::path first = fs::canonical(directory, error);
  if (error) first = directory;
  // Canonical paths here carry no extended-length prefix, so the root text is the path as is.
  std::string root = first.string();
  // The desktop resolves its panel's project by the same function, so both name it by one id.
  auto project = workspace::resolve_project_root(root);
  if (!project) return base::fail(std::move(project.error().message));
  return ProjectIdentity{std::move(root), std::move(project->project_id)};
}

std::string exit_status_display(const platform::ExitStatus& status) {
  // Tested before the code, so a terminated agent never reads as "Success", even if its code is 0.
  if (status.termination) return "Terminated by " + *status.termination;
  if (status.code == 0) return "Success";
  return "Exited with code " + std::to_string(status.code);
}

std::string format_arg_list(const std::vector<std::string>& args) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char ch : args[i]) {
      // Plain char may be signed, which would make the bytes of a multi-byte UTF-8 character
      // negative and so less than 0x20. As unsigned they are 0x80 or more and pass through
      // unchanged.
      const auto byte = static_cast<unsigned char>(ch);
      switch (ch) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            out += "\\u{";
            if (byte >= 0x10) out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
            out += '}';
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

std::string agent_started_line(const cli::TargetCommand& target) {
  return "cli started " + target.program + " " + format_arg_list(target.args) +
         " in PTY; waiting for app input";
}

std::string initial_size_line(base::TerminalGrid grid) {
  return "size: initial PTY " + std::to_string(grid.cols) + "x" + std::to_string(grid.rows) +
         " (cols x rows) taken from the local terminal";
}

void prime_shell_prompt(const cli::AgentProfile& agent, platform::PtyWriter& writer,
                        const LogFunction& log) {
  if (!agent.shell) return;
  base::Status primed = writer.write_all("\r\n");
  // Flushed only after a successful write, so `primed` holds the first failure for the WARN line.
  if (primed) primed = writer.flush();
  if (primed) {
    log("INFO", "primed Windows shell prompt with an empty input line");
  } else {
    log("WARN", "failed to prime Windows shell prompt: " + primed.error().full_text());
  }
}

// Polls instead of joining straight away, because a join has no time limit and would hang on a
// thread still blocked in a read. It blocks its caller for at most about the limit plus one poll:
// with the defaults, some 100 looks 20 ms apart. The end is checked before the deadline, so a
// thread that has already ended is joined even with a limit of 0.
void join_pty_output_thread(platform::ResultThread& thread, const LogFunction& log,
                            OutputThreadJoin timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  while (!thread.ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Detached before returning, so the thread may outlive this call and is not joined later.
      thread.detach();
      log("WARN",
          "PTY output thread still blocked after child exit; detaching to restore local terminal");
      return;
    }
    std::this_thread::sleep_for(timing.poll);
  }
  // Reached only once the thread has ended, so the join collects its outcome without a long wait.
  const platform::ThreadOutcome outcome = thread.join();
  if (outcome.panicked()) log("ERROR", "PTY output thread panicked: " + *outcome.panic_message);
}

base::Error thread_spawn_error(const base::Error& system_error) {
  return base::Error("failed to spawn thread: " + system_error.full_text());
}

// The caller owns the returned thread and must join or detach it, as wait_on_thread does:
// destroying a std::thread that is still joinable terminates the process.
base::Result<std::thread> spawn_session_thread(std::function<void()> body) {
  auto spawned = platform::spawn_thread(std::move(body));
  if (!spawned) return base::fail(thread_spawn_error(spawned.error()));
  return std::move(*spawned);
}

}  // namespace quillmox::relay_child
