/*
 * Starts a relay session by running this executable again as a child process with two pipes, two
 * token-guarded loopback listeners and a small set of files in the project's .quillmox directory.
 * The RelayBridge value ties the steps together: it first receives the file names, then the
 * listeners with their addresses and tokens, is read to build the child's environment, and at last
 * moves into the session's start record. The order of the steps in start_relay_session matters,
 * because later ones read or would undo what earlier ones set up.
 */
#include "desktop/sessions/relay_launch.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/sessions/session_threads.hpp"
#include "gui_bridge/bridge_settings.hpp"
#include "platform/piped_child.hpp"
#include "pairing/pairing_link.hpp"

namespace quillmox::desktop::sessions {
namespace {

namespace fs = std::filesystem;

// Both the child's --project argument and the directory for the session's files go through this,
// so they agree on what counts as no project: "  /work " gives "/work" and a blank text gives
// none.
std::optional<std::string> trimmed_project(const std::optional<std::string>& project) {
  if (!project) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(*project);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// "__relay-session", the tool part, the project, the relay and a custom tool's own arguments.
base::Result<std::vector<std::string>> relay_child_args(const RelayLaunch& launch,
                                                        std::span<const stores::CustomTool> tools) {
  const std::string& tool = launch.request.tool;
  std::vector<std::string> args{"__relay-session"};
  const stores::CustomTool* custom = nullptr;
  // A built-in tool is passed by its bare name, a custom one with its command. Custom tool `x`
  // with command `run` and argument `-v`, in project `/p` with relay `R`, gives: __relay-session
  // tool x --cmd run --project /p --relay R -- -v.
  if (is_builtin_tool(tool)) {
    args.push_back(tool);
  } else {
    custom = find_custom_tool(tools, tool);
    if (custom == nullptr) return base::fail(unknown_tool(tool));
    args.insert(args.end(), {"tool", custom->name, "--cmd", custom->cmd});
  }
  push_project_arg(args, launch.request.project);
  args.insert(args.end(), {"--relay", launch.relay_url});
  // The tool's own arguments go last, behind the usual end-of-options mark, so that one such as
  // `--relay` is not taken for an option of the child.
  if (custom != nullptr && !custom->args.empty()) {
    args.push_back("--");
    args.insert(args.end(), custom->args.begin(), custom->args.end());
  }
  return args;
}

fs::path project_directory(const std::optional<std::string>& project) {
  if (auto trimmed = trimmed_project(project)) return fs::path(*trimmed);
  // The error_code form reports a current directory that cannot be read, for instance one that was
  // deleted, instead of throwing; "." then stands in for it.
  std::error_code error;
  fs::path current = fs::current_path(error);
  return error ? fs::path(".") : current;
}

// A listener together with the token and address that belong to it; the three move into the bridge
// as a set, so that one listener's token is not paired with the other's address.
struct TokenListener {
  std::string token;
  platform::TcpListener listener;
  std::string address;
};

// A fresh token and a listener on 127.0.0.1 port 0; `what` names it in the failure texts. A
// random source that fails ends this start only, not every running session.
base::Result<TokenListener> bind_token_listener(std::string_view what) {
  QM_TRY_ASSIGN(std::string token, gui_bridge::generate_bridge_token());
  auto listener = platform::TcpListener::bind_loopback();
  if (!listener) {
    return base::fail("failed to bind " + std::string(what) + " listener", listener.error());
  }
  // Port 0 lets the system choose the port, so the real address is known only after binding and
  // has to be read back for the child's environment.
  auto address = listener->local_address();
  if (!address) {
    return base::fail("failed to read " + std::string(what) + " listener address", address.error());
  }
  return TokenListener{std::move(token), std::move(*listener), std::move(*address)};
}

// The session's files, named after its kind and the file-name form of its id.
RelayBridge bridge_files(const fs::path& project, const cli::SessionKind& kind,
                         const std::string& id) {
  RelayBridge bridge;
  // The sanitized id is made once and used for both file names and for QUILLMOX_GUI_SESSION_ID.
  // Putting the raw id in one of these places would let the child and the desktop disagree about
  // the session's name.
  bridge.file_id = gui_bridge::sanitize_gui_session_id(id);
  bridge.pairing_link_file = pairing::pairing_url_file_path(project, kind, bridge.file_id);
  bridge.resize_file =
      project / ".quillmox" / ("gui-resize-" + kind.str() + "-" + bridge.file_id + ".txt");
  return bridge;
}

// An earlier session of the same kind and id must not announce its link or size to this one.
void remove_stale_files(const RelayBridge& bridge) {
  remove_relay_session_files(bridge.pairing_link_file, bridge.resize_file);
}

// Both listeners are bound before the bridge is touched, so if the second fails the bridge is
// unchanged and the first is closed as `state` goes out of scope.
base::Status bind_listeners(RelayBridge& bridge) {
  QM_TRY_ASSIGN(TokenListener state, bind_token_listener("relay state"));
  QM_TRY_ASSIGN(TokenListener terminal, bind_token_listener("workspace terminal"));
  bridge.relay_state_address = std::move(state.address);
  bridge.relay_state_token = std::move(state.token);
  bridge.relay_state_listener = std::move(state.listener);
  bridge.workspace_terminal_address = std::move(terminal.address);
  bridge.workspace_terminal_token = std::move(terminal.token);
  bridge.workspace_terminal_listener = std::move(terminal.listener);
  return {};
}

// The desktop's own environment with the bridge variables, which only this child may see.
platform::ChildCommand relay_child_command(const RelayExecutable& executable,
                                           const std::vector<std::string>& args,
                                           const fs::path& project, const RelayLaunch& launch,
                                           const RelayBridge& bridge) {
  platform::ChildCommand command(executable.exec_path);
  command.args(args).cwd(project.string()).keep_gui_bridge_variables();
  command.env("QUILLMOX_GUI_BRIDGE", "1")
      .env("QUILLMOX_GUI_BRIDGE_COLS", std::to_string(launch.cols))
      .env("QUILLMOX_GUI_BRIDGE_ROWS", std::to_string(launch.rows))
      .env("QUILLMOX_GUI_BRIDGE_RESIZE_FILE", bridge.resize_file.string())
      .env("QUILLMOX_GUI_SESSION_ID", bridge.file_id)
      .env("QUILLMOX_GUI_STATE_ADDR", bridge.relay_state_address)
      .env("QUILLMOX_GUI_STATE_TOKEN", bridge.relay_state_token)
      .env("QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR", bridge.workspace_terminal_address)
      .env("QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN", bridge.workspace_terminal_token)
      .env("QUILLMOX_GUI_PARENT_PID", std::to_string(::getpid()));
  return command;
}

// Standard input and output are the session's; standard error is discarded. The desktop's end
// hangs the child up (and its own watchdog hangs up its agent, tells the phone and takes its
// descendants along).
base::Result<platform::PipedChild> spawn_relay_child(const platform::ChildCommand& command,
                                                     const RelayExecutable& executable) {
  // Standard error gets no pipe because SessionStart is given one output reader: a third pipe
  // would go unread, and a child that filled it would block.
  const platform::PipedOptions options{.input = platform::ChildStream::kPipe,
                                       .output = platform::ChildStream::kPipe,
                                       .errors = platform::ChildStream::kNullDevice,
                                       .new_session = true,
                                       .die_with_parent = true,
                                       .parent_death_signal = SIGHUP};
  auto spawned = platform::spawn_piped(command, options);
  if (!spawned) {
    return base::fail("failed to spawn relay child " + executable.display_path,
                      spawned.error().error);
  }
  // The caller dereferences both pipes without another look, so a missing one has to end the start
  // here.
  if (!spawned->input) return base::fail("relay child stdin pipe missing");
  if (!spawned->output) return base::fail("relay child stdout pipe missing");
  return std::move(*spawned);
}

}  // namespace

base::Result<RelayExecutable> own_executable() {
  std::error_code error;
  const fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return base::fail("无法定位 GUI 可执行文件：" +
                      base::Error::from_errno(error.value()).message());
  }
  // The link itself is executed, not its target: once the file on disk is replaced, Linux reports
  // the target with " (deleted)" appended, which serves in a message but not as a path to run.
  return RelayExecutable{"/proc/self/exe", base::utf8_lossy(path.native())};
}

base::Result<cli::SessionKind> check_session_kind(std::string text) {
  return cli::parse_session_kind(std::move(text));
}

void push_project_arg(std::vector<std::string>& args, const std::optional<std::string>& project) {
  // Flag and value are separate entries, so a project path with spaces stays one argument and
  // needs no quoting.
  if (auto trimmed = trimmed_project(project)) args.insert(args.end(), {"--project", *trimmed});
}

base::Result<CreatedSession> start_relay_session(SessionManager& sessions,
                                                 std::shared_ptr<const shell::HostLink> host,
                                                 std::span<const stores::CustomTool> tools,
                                                 const RelayLaunch& launch) {
  // The executable, the arguments and the session kind are settled first, so an unknown tool or an
  // invalid kind ends the start before any file is removed or any port is bound.
  QM_TRY_ASSIGN(const RelayExecutable executable, launch.executable());
  QM_TRY_ASSIGN(const std::vector<std::string> args, relay_child_args(launch, tools));
  const fs::path project = project_directory(launch.request.project);
  QM_TRY_ASSIGN(const cli::SessionKind kind, check_session_kind(launch.request.tool));
  // Nothing is created at this path here; it is only the text returned to the page.
  const std::string log_path = base::utf8_lossy((project / ".quillmox" / "cli.log").native());

  RelayBridge bridge = bridge_files(project, kind, launch.id);
  // This has to come before publish_resize_file, since it deletes the resize file too and would
  // take the new size with it, and before the spawn, since it could otherwise delete a link the
  // new child has just written.
  remove_stale_files(bridge);
  // The listeners must be bound before the command is built, because relay_child_command copies
  // their addresses and tokens into the environment.
  QM_TRY(bind_listeners(bridge));
  const platform::ChildCommand command =
      relay_child_command(executable, args, project, launch, bridge);
  // The child also has its first size from the environment when this fails.
  (void)publish_resize_file(bridge.resize_file, launch.rows, launch.cols);
  QM_TRY_ASSIGN(platform::PipedChild spawned, spawn_relay_child(command, executable));

  SessionStart start;
  start.id = launch.id;
  start.output = std::make_unique<OutputReaderOf<platform::PipeReader>>(std::move(*spawned.output));
  start.input = std::make_unique<InputOf<platform::PipeWriter>>(std::move(*spawned.input));
  // The child's handle takes the two file paths while `bridge` still holds them; the move into
  // `start` below must stay after this.
  start.child = std::make_shared<RelayChild>(std::move(spawned.child), bridge.resize_file,
                                             bridge.pairing_link_file);
  start.bridge = std::move(bridge);
  spawn_session_threads(sessions, std::move(host), std::move(start));

  // The record is made from the page's request, so it carries the request's own relay, or none,
  // and not launch.relay_url. The child is already running at this point, so a target that does
  // not resolve merely goes unrecorded.
  if (auto target = resolve_session_record(launch.request, tools)) {
    remember_recent_session(*target);
  }
  return CreatedSession{launch.id, launch.request.tool, "relay", log_path};
}

}  // namespace quillmox::desktop::sessions
