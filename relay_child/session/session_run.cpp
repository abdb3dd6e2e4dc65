// Session main: start-up, supervision and shutdown of one admitted session.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gui_bridge/bridge_settings.hpp"
#include "gui_bridge/workspace_terminal_bridge.hpp"
#include "relay_child/reader/app_input.hpp"
#include "relay_child/reader/app_resize.hpp"
#include "relay_child/console/console.hpp"
#include "relay_child/common/diagnostics.hpp"
#include "terminal_mirror/grid_clamp.hpp"
#include "terminal_mirror/palette.hpp"
#include "relay_child/common/agent_input.hpp"
#include "relay_child/common/pty_cells.hpp"
#include "relay_child/agent/pty_output_pump.hpp"
#include "agent_process/pty_spawn.hpp"
#include "relay_child/link/relay_status.hpp"
#include "relay_child/session/session_run.hpp"
#include "relay_child/reader/workspace_request.hpp"
#include "relay_child/writer/writer_loop.hpp"
#include "platform/random.hpp"
#include "platform/task.hpp"
#include "platform/terminal_mode.hpp"
#include "workspace/executor/workspace_executor.hpp"

namespace quillmox::relay_child {
namespace {

void log_line(std::string_view level, std::string_view message) { log_message(level, message); }

// The console mode the caller set up first, restored once: at the end, after a failed start-up, or
// when the session is abandoned before it finishes.
class LocalModeRestore {
 public:
  explicit LocalModeRestore(std::optional<platform::SavedTerminalMode> saved)
      : saved_(std::move(saved)) {}
  LocalModeRestore(const LocalModeRestore&) = delete;
  LocalModeRestore& operator=(const LocalModeRestore&) = delete;
  ~LocalModeRestore() { restore(); }
  void restore() {
    if (std::exchange(done_, true)) return;
    restore_local_terminal_mode(saved_);
  }

 private:
  std::optional<platform::SavedTerminalMode> saved_;
  bool done_ = false;
};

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
  std::optional<platform::TaskHandle<base::Status>> writer;
  std::optional<platform::TaskHandle<base::Status>> reader;
  std::shared_ptr<workspace::WorkspaceService> service;
};

// The reader's own error ends only the reader; the session goes on until the agent exits.
boost::asio::awaitable<base::Status> logged_reader(boost::asio::awaitable<base::Status> reader) {
  base::Status ended = co_await std::move(reader);
  if (!ended) log_line("WARN", "relay reader ended: " + ended.error().full_text());
  co_return ended;
}

// The agent's exit, waited for on a thread of its own so no runtime worker is blocked.
boost::asio::awaitable<base::Result<platform::ExitStatus>> wait_for_agent(
    platform::PtyChild child) {
  auto done = platform::AsyncQueue<base::Result<platform::ExitStatus>>::bounded(1);
  base::Result<std::thread> waiter =
      spawn_session_thread([child = std::move(child), sender = std::move(done.sender)]() mutable {
        sender.try_send(child.wait());
      });
  if (!waiter) co_return base::fail("child process wait failed", std::move(waiter).error());
  waiter->detach();
  boost::asio::awaitable<std::optional<base::Result<platform::ExitStatus>>> exited =
      done.receiver.receive();
  std::optional<base::Result<platform::ExitStatus>> status = co_await std::move(exited);
  if (!status)
    co_return base::fail("child process wait failed", base::Error("the waiting thread ended"));
  if (!*status) co_return base::fail("child process wait failed", std::move(*status).error());
  co_return std::move(**status);
}

PtyOutputPumpInputs output_pump_inputs(
    platform::PtyReader reader, std::optional<terminal_mirror::TerminalPalette> filter_palette,
    const RunningSession& s, platform::QueueSender<RelayOutbound> remote,
    std::shared_ptr<ViewState> view, std::shared_ptr<MouseModeCell> mouse_mode_state,
    const cli::AgentProfile& agent, bool bridge) {
  PtyOutputPumpInputs inputs;
  inputs.filter_palette = std::move(filter_palette);
  inputs.reader = read_from(std::move(reader));
  inputs.agent_input = s.agent_input;
  inputs.console_title_state = s.console_title_state;
  inputs.send_remote = [remote = std::move(remote)](std::string bytes) mutable {
    RelayOutbound item = outbound::PtyOutput{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    return remote.blocking_send(std::move(item)).sent();
  };
  inputs.view = std::move(view);
  inputs.mouse_mode_state = std::move(mouse_mode_state);
  inputs.welcome_card = agent.welcome_card;
  inputs.screen_switching = agent.screen_switching;
  inputs.track_mouse = agent.tracks_mouse;
  inputs.gui_bridge = bridge;
  return inputs;
}

// Start-up after the console mode (the caller's). What is made goes into `s` as it is made, so
// that a failure leaves everything started so far running, and the rest released.
base::Status start_session(platform::Runtime& runtime, RelayHandover& handover,
                           const SessionMainSettings& settings, RunningSession& s) {
  const cli::TargetCommand& target = handover.target;
  const bool bridge = gui_bridge::gui_bridge_enabled(settings.env);
  const boost::asio::any_io_executor executor = runtime.executor();

  const terminal_mirror::DetectedPalettes palettes =
      terminal_mirror::detect_terminal_palette(bridge, settings.env);

  DesktopSizeCell& desktop_size = desktop_size_cell();
  const std::optional<base::TerminalGrid> bridge_size = bridge_size_variables(settings.env);
  seed_desktop_size(desktop_size, bridge, bridge_size);
  const base::TerminalGrid raw_grid = startup_raw_grid(desktop_size.load(), bridge_size);
  const base::TerminalGrid grid = terminal_mirror::clamp_terminal_grid(raw_grid);

  const StatusLabels labels = resolve_status_labels(target);
  draw_status_line_sized(false, raw_grid, labels);

  auto pty = platform::open_pty(grid);
  if (!pty) return base::fail("failed to open PTY", std::move(pty).error());
  // The bridge's credentials and set-up variables never reach the agent.
  const platform::PtyCommand command = agent_process::describe_agent_command(target);
  auto child = pty->slave.spawn(command);
  if (!child) return base::fail("failed to spawn " + target.program, std::move(child).error());
  const std::optional<std::uint32_t> agent_pid = static_cast<std::uint32_t>(child->pid());
  s.program = target.program;
  s.child = *child;
  platform::ChildKiller killer = child->killer();

  log_line("INFO", agent_started_line(target));
  log_line("INFO", initial_size_line(grid));
  { platform::PtySlave released = std::move(pty->slave); }

  auto output_reader = pty->master.try_clone_reader();
  if (!output_reader)
    return base::fail("failed to clone PTY reader", std::move(output_reader).error());
  auto input_writer = pty->master.take_writer();
  if (!input_writer)
    return base::fail("failed to open PTY writer", std::move(input_writer).error());
  const std::string& kind = target.kind.str();
  const cli::AgentProfile& agent = cli::agent_profile(kind);
  // No empty-line prime (prime_shell_prompt): it is for the Windows console host, and a shell on
  // a pseudo-terminal prints its own prompt, so the first screen shows one.

  // The shared state, in its fixed order.
  WriterUpdateQueue writer_update_queue = make_writer_update_queue();
  ReconnectSignal reconnect = make_reconnect_signal();
  auto agent_input =
      start_agent_input(std::move(*input_writer), target.program, log_line, reconnect.sender);
  if (!agent_input) return base::fail("failed to open PTY writer", std::move(agent_input).error());
  s.agent_input = std::move(*agent_input);
  s.pty_master_cell = std::make_shared<PtyMasterCell>(std::move(pty->master));
  s.child_killer_cell = std::make_shared<ChildKillerCell>(std::move(killer));
  OutboundQueue outbound_queue = make_outbound_queue();
  s.console_title_state = std::make_shared<ConsoleTitleState>();
  auto mouse_mode_state = std::make_shared<MouseModeCell>();
  std::optional<terminal_mirror::TerminalPalette> filter_palette =
      filter_palette_for_session(palettes, agent.light_theme);
  auto view = std::make_shared<ViewState>(grid, kind, desktop_size);
  s.outbound = outbound_queue.sender;
  s.writer_updates = writer_update_queue.sender;
  s.reconnect = reconnect.sender;

  StatusLineTicker ticker{view,     s.console_title_state, labels,
                          raw_grid, ConsoleTarget{},       settings.status_line_period};
  s.status_line =
      platform::TaskHandle<void>::spawn(executor, run_status_line_ticker(std::move(ticker)));

  auto output_thread = start_pty_output_pump(
      output_pump_inputs(std::move(*output_reader), std::move(filter_palette), s,
                         outbound_queue.sender, view, mouse_mode_state, agent, bridge));
  if (!output_thread) return base::fail(thread_spawn_error(output_thread.error()));
  s.output_thread = std::move(*output_thread);

  if (platform::is_terminal(STDIN_FILENO) || bridge) {
    LocalInputPumpInputs pump{
        .view = view,
        .console_title_state = s.console_title_state,
        .status_labels = labels,
        .writer_updates = writer_update_queue.sender,
        .reconnect_signal = reconnect.sender,
        .agent_input = s.agent_input,
        .end_agent = [killer = s.child_killer_cell,
                      master = s.pty_master_cell] { end_agent_on_ctrl_c(*killer, *master); },
        .agent = agent,
        .startup_grid = raw_grid,
        .ctrl_c_window = settings.ctrl_c_window,
        .console = {},
    };
    QM_TRY(start_local_input_pump(std::move(pump)));
  }

  if (bridge) {
    const std::optional<std::string> resize_file = settings.env("QUILLMOX_GUI_BRIDGE_RESIZE_FILE");
    if (resize_file && !resize_file->empty()) {
      ResizeFileWatch watch{*resize_file, grid, &view->desktop_size()};
      watch.period = settings.resize_file_period;
      QM_TRY_ASSIGN(std::thread watcher,
                    spawn_session_thread([watch] { watch_resize_file(watch); }));
      watcher.detach();
    }
  }

  RelaySinkQueue relay_sink_queue = RelaySinkQueue::unbounded();
  s.relay_sinks = relay_sink_queue.sender;

  QM_TRY_ASSIGN(const ProjectIdentity identity, project_identity(target));
  s.service = workspace::new_workspace_service(identity.root, identity.project_id);

  WorkspaceShellPump shell_pump{s.service, outbound_queue.sender, settings.shell_pump_period};
  s.shell_pump =
      platform::TaskHandle<void>::spawn(executor, run_workspace_shell_pump(std::move(shell_pump)));
  DesktopCommandPump desktop_pump;
  desktop_pump.send = [updates = writer_update_queue.sender](
                          gui_bridge::GuiWorkspaceTerminalCommand command) mutable {
    return updates.try_send(writer_update::DesktopCommand{std::move(command)}).sent();
  };
  desktop_pump.period = settings.desktop_command_period;
  s.desktop_pump = platform::TaskHandle<void>::spawn(
      executor, run_desktop_command_pump(std::move(desktop_pump)));

  const std::optional<std::string> diagnostics_label =
      terminal_diagnostics_label(kind, settings.env);

  // The relay writer.
  WriterStart start{identity.root,
                    identity.project_id,
                    diagnostics_label,
                    palettes.model_palette.to_palette_state(),
                    grid,
                    agent.screen_switching};
  WriterShared shared{handover.link, view};
  const RelayReporting reporting = process_relay_reporting();
  WriterPorts ports{
      steady_writer_clock(),
      platform::fill_random,
      log_line,
      reconnect.sender,
      [title = s.console_title_state] { show_reconnecting_title(*title); },
      [reporting](std::string_view status) { set_app_terminal_status(reporting, status); },
      s.pty_master_cell,
      s.service,
      &gui_bridge::send_gui_workspace_terminal_event};
  RelayWriterQueues queues{std::move(handover.sink), std::move(relay_sink_queue.receiver),
                           std::move(writer_update_queue.receiver),
                           std::move(outbound_queue.receiver)};
  WriterStatistics statistics{runtime, target.program, agent_pid, settings.statistics};
  boost::asio::awaitable<base::Status> writer =
      run_relay_writer(settings.writer, std::move(start), std::move(shared), std::move(ports),
                       std::move(queues), std::move(statistics));
  s.writer = platform::TaskHandle<base::Status>::spawn(executor, std::move(writer));

  // The relay reader, with one input tracker for the input, resume and resize events.
  auto tracker = std::make_shared<protocol::InputTracker>();
  auto input_target = std::make_shared<AppInputTarget>(
      AppInputTarget{s.agent_input, mouse_mode_state, outbound_queue.sender, reconnect.sender,
                     agent.tracks_mouse, diagnostics_label});
  auto resize_target = std::make_shared<AppResizeTarget>(AppResizeTarget{
      view, writer_update_queue.sender, s.console_title_state, labels, agent, ConsoleTarget{}});
  ReaderDispatch dispatch;
  dispatch.resume = [tracker](const protocol::ResumeV2& resume) {
    protocol::raise_acknowledged(*tracker, resume.input_stream_id, resume.last_input_ack);
  };
  dispatch.input_event = [tracker, input_target](protocol::InputEventV2 event) {
    return apply_app_input_event(*tracker, std::move(event), *input_target);
  };
  dispatch.resize_event = [tracker, resize_target](protocol::ResizeEventV2 event) {
    apply_app_resize(*tracker, event, *resize_target);
  };
  dispatch.workspace_request = [&runtime, service = s.service, answers = outbound_queue.sender](
                                   protocol::WorkspaceRequestEnvelope request) {
    start_workspace_request(runtime, std::move(request), service, answers);
  };
  RelayReaderInputs reader_inputs{
      .link = handover.link,
      .stream = make_reader_stream(std::move(handover.stream)),
      .reconnect = relay_reader_reconnect(handover.link->connect_params(), relay_sink_queue.sender),
      .view = view,
      .reconnect_signal = std::move(reconnect.receiver),
      .reconnect_sender = reconnect.sender,
      .writer_updates = writer_update_queue.sender,
      .outbound = outbound_queue.sender,
      .console_title_state = s.console_title_state,
      .dispatch = std::move(dispatch),
      .clock = ReaderClock{},
      .no_traffic_limit = settings.reader_no_traffic,
      .first_source = {},
  };
  boost::asio::awaitable<base::Status> reader = run_relay_reader(std::move(reader_inputs));
  s.reader = platform::TaskHandle<base::Status>::spawn(executor, logged_reader(std::move(reader)));
  return {};
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The session's result is the writer's: its error, an abnormal end, or success (also when it is
// still running).
base::Status session_result(const std::optional<platform::TaskOutcome<base::Status>>& writer) {
  if (!writer) return {};
  if (writer->value) return *writer->value;
  const std::string cause =
      writer->error ? exception_text(writer->error) : std::string("the task was cancelled");
  return base::fail("relay output task panicked", base::Error(cause));
}

// After the agent's exit: drain its output, tell the app, then shut down.
boost::asio::awaitable<base::Status> drain_and_shut_down(RunningSession& s,
                                                         const platform::ExitStatus& agent_exit,
                                                         const SessionMainSettings& settings) {
  log_line("INFO", "child process " + s.program + " exited: " + exit_status_display(agent_exit));
  (void)release_pty_master(*s.pty_master_cell);
  join_pty_output_thread(*s.output_thread, log_line, settings.output_join);

  RelayOutbound process_exit = outbound::ProcessExit{agent_exit.code, agent_exit.termination};
  boost::asio::awaitable<platform::SendResult<RelayOutbound>> queued =
      s.outbound->send(std::move(process_exit));
  (void)co_await std::move(queued);  // a writer that has gone does not hear of the exit
  s.outbound.reset();
  boost::asio::awaitable<std::optional<platform::TaskOutcome<base::Status>>> writer_end =
      s.writer->wait_for(settings.writer_grace);
  std::optional<platform::TaskOutcome<base::Status>> writer = co_await std::move(writer_end);

  s.writer.reset();  // a writer still running goes on until the process ends
  s.reader->cancel();
  s.shell_pump->cancel();
  s.desktop_pump->cancel();
  (void)s.service->close_all_shells();
  s.status_line->cancel();
  s.agent_input->close();  // the local input pump may still hold it
  restore_console_title(*s.console_title_state);
  reset_console_title();
  co_return session_result(writer);
}

}  // namespace

boost::asio::awaitable<base::Status> run_relay_session_main(platform::Runtime& runtime,
                                                            RelayHandover handover,
                                                            SessionMainSettings settings) {
  LocalModeRestore local_mode(enable_local_raw_mode());
  base::Status result;
  {
    RunningSession session;
    result = start_session(runtime, handover, settings, session);
    if (result) {
      boost::asio::awaitable<base::Result<platform::ExitStatus>> waiting =
          wait_for_agent(*session.child);
      base::Result<platform::ExitStatus> agent_exit = co_await std::move(waiting);
      if (agent_exit) {
        boost::asio::awaitable<base::Status> shutdown =
            drain_and_shut_down(session, *agent_exit, settings);
        result = co_await std::move(shutdown);
      } else {
        result = tl::unexpected(std::move(agent_exit).error());
      }
    }
  }  // every remaining reference goes here, without cancelling or joining
  local_mode.restore();
  co_return result;
}

}  // namespace quillmox::relay_child
