// The stage that starts the pollers and pumps around the agent: the status-line ticker, the PTY
// output pump, the local input pump and the resize-file watcher.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/terminal_mode.hpp"
#include "relay_child/agent/pty_output_pump.hpp"
#include "relay_child/common/chunk_reader.hpp"
#include "relay_child/console/local_input_pump.hpp"
#include "relay_child/session/periodic_task_loops.hpp"
#include "relay_child/session/periodic_tasks.hpp"
#include "relay_child/session/start_stages.hpp"

namespace quillmox::relay_child {
namespace {

// Called once per start-up: it moves the filter palette out of startup, so a second call would
// pass on a moved-from one. The shared states must already exist, which means make_shared_state
// comes first.
PtyOutputPumpInputs output_pump_inputs(SessionStartup& startup, platform::PtyReader reader,
                                       const RunningSession& s) {
  PtyOutputPumpInputs inputs;
  inputs.filter_palette = std::move(startup.filter_palette);
  // Both functions come from one source, so the question whether more is waiting concerns the same
  // reader that the next read uses.
  ProbedChunkReader source = probed_read_from(std::move(reader));
  inputs.reader = std::move(source.read);
  inputs.more_waiting = std::move(source.ready);
  inputs.agent_input = s.agent_input;
  inputs.console_title_state = s.console_title_state;
  // The pump runs on a thread of its own, so it may block here until the item is taken. A false
  // result tells it that the bytes were not sent.
  inputs.send_remote =
      [remote = startup.outbound_queue.sender](std::vector<std::uint8_t> bytes) mutable {
        return remote.blocking_send(RelayOutbound{outbound::PtyOutput{std::move(bytes)}}).sent();
      };
  inputs.remote_backlog = [remote = startup.outbound_queue.sender] { return remote.queued(); };
  inputs.view = startup.view;
  inputs.mouse_mode_state = startup.mouse_mode_state;
  inputs.welcome_card = startup.agent.welcome_card;
  inputs.screen_switching = startup.agent.screen_switching;
  inputs.track_mouse = startup.agent.tracks_mouse;
  inputs.gui_bridge = startup.bridge;
  return inputs;
}

// Only a local view reads keys: a console on standard input, or the desktop tab.
void start_local_input(const SessionStartup& startup, const RunningSession& s) {
  // With a pipe on standard input and no bridge nothing is started; with the same pipe and the
  // bridge on, the pump still runs.
  if (!platform::is_terminal(STDIN_FILENO) && !startup.bridge) return;
  // The end_agent callback shares ownership of the killer and master cells, so it stays usable
  // whatever becomes of s.
  LocalInputPumpInputs pump{
      .view = startup.view,
      .console_title_state = s.console_title_state,
      .status_labels = startup.labels,
      .writer_updates = startup.writer_update_queue.sender,
      .reconnect_signal = startup.reconnect.sender,
      .agent_input = s.agent_input,
      .end_agent = [killer = s.child_killer_cell,
                    master = s.pty_master_cell] { end_agent_on_ctrl_c(*killer, *master); },
      .agent = startup.agent,
      .startup_grid = startup.raw_grid,
      .ctrl_c_window = startup.settings.ctrl_c_window,
      .console = {},
  };
  start_local_input_pump(startup.executor, std::move(pump));
}

// The desktop names the file its tab's size is written to; without the bridge there is none.
void start_resize_watch(const SessionStartup& startup, RunningSession& s) {
  if (!startup.bridge) return;
  const std::optional<std::string> resize_file =
      startup.settings.env("QUILLMOX_GUI_BRIDGE_RESIZE_FILE");
  // An unset variable and an empty one both leave s.resize_watch without a task.
  if (!resize_file || resize_file->empty()) return;
  // The watch gets a plain pointer to the size cell and no share in the view, so the cell has to
  // outlive the task. The clamped grid is its starting size.
  ResizeFileWatch watch{*resize_file, startup.grid, &startup.view->desktop_size()};
  watch.period = startup.settings.resize_file_period;
  s.resize_watch =
      platform::TaskHandle<void>::spawn(startup.executor, watch_resize_file(std::move(watch)));
}

}  // namespace

// The ticker goes first and is stored in s at once. If the output thread cannot start, the ticker
// is left running for the caller to deal with, and neither the local input pump nor the resize
// watch is started.
base::Status start_pumps(SessionStartup& startup, platform::PtyReader output, RunningSession& s) {
  StatusLineTicker ticker{startup.view,    s.console_title_state,
                          startup.labels,  startup.raw_grid,
                          ConsoleTarget{}, startup.settings.status_line_period};
  s.status_line = platform::TaskHandle<void>::spawn(startup.executor,
                                                    run_status_line_ticker(std::move(ticker)));
  auto output_thread = start_pty_output_pump(output_pump_inputs(startup, std::move(output), s));
  if (!output_thread) return base::fail(thread_spawn_error(output_thread.error()));
  s.output_thread = std::move(*output_thread);
  start_local_input(startup, s);
  start_resize_watch(startup, s);
  return {};
}

}  // namespace quillmox::relay_child
