/*
 * Reads the local terminal chunk by chunk in a coroutine, filters each chunk, acts on the Ctrl+G
 * presses and queues the remaining keys for the agent. A press flips the shared mode; the matching
 * enter function then redraws the status line and queues updates for the relay writer, and a
 * return to remote mode also asks for a reconnect. The pump ends at end of input, on a read or
 * queue failure, or when the Ctrl+C rule ends the agent.
 */
#include "relay_child/console/local_input_pump.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <vector>

#include "platform/runtime.hpp"
#include "terminal_mirror/grid_clamp.hpp"

namespace quillmox::relay_child {
namespace {

constexpr std::uint8_t kCtrlC = 0x03;
// Together with the row minimum, the smallest grid enter_remote_mode applies; at 19 columns or 4
// rows the pseudo console keeps its size.
constexpr std::uint16_t kMinRemoteCols = 20;
constexpr std::uint16_t kMinRemoteRows = 5;

template <class Update>
void send_update(LocalInputPumpInputs& inputs, Update update) {
  // Unbounded: only a gone writer refuses.
  (void)inputs.writer_updates.try_send(RelayWriterUpdate{std::move(update)});
}

std::optional<base::TerminalGrid> desktop_size(const LocalInputPumpInputs& inputs) {
  return inputs.console.desktop_size.load();
}

void set_pty_grid(LocalInputPumpInputs& inputs, base::TerminalGrid grid) {
  inputs.view->pty_grid().store(grid);
}

// The label cell holds the session kind; a poisoned cell reads as a shell.
const cli::AgentProfile& agent_for_ctrl_c(LocalInputPumpInputs& inputs) {
  // The kind is copied out under the cell's lock, so the profile lookup runs without it.
  return cli::agent_profile(
      inputs.view->label().with([](std::string& kind) { return kind; }).value_or("shell"));
}

// The grid the app's cached size gives the pseudo console on the return to RemoteMode.
base::TerminalGrid remote_grid(const LocalInputPumpInputs& inputs, base::TerminalGrid cached) {
  return effective_app_grid(inputs.agent, cached, desktop_size(inputs));
}

// kEndPump is an orderly end; failures travel in the Result around it.
enum class ChunkOutcome { kNext, kEndPump };

// The keys of one chunk: the Ctrl+C rule first, then queued for the agent as one entry.
base::Result<ChunkOutcome> forward_keys(LocalInputPumpInputs& inputs, const std::string& keys,
                                        std::optional<SteadyInstant>& last_ctrl_c) {
  // The rule looks at the chunk as a whole, so several Ctrl+C bytes in one chunk count as one
  // press. When it ends the agent, the chunk's keys are not queued; otherwise the Ctrl+C goes to
  // the agent with the rest.
  if (keys.find(static_cast<char>(kCtrlC)) != std::string::npos) {
    const SteadyInstant now = inputs.now();
    if (is_ctrl_c_exit(agent_for_ctrl_c(inputs), last_ctrl_c, now, inputs.ctrl_c_window)) {
      inputs.end_agent();
      return ChunkOutcome::kEndPump;
    }
    last_ctrl_c = now;
  }
  if (inputs.agent_input->push(keys) == InputPush::kFailed) {
    return base::fail(
        inputs.agent_input->failure().value_or(base::Error("the agent's input has ended")));
  }
  return ChunkOutcome::kNext;
}

}  // namespace

// With a window of 500 ms, a second press after 400 or exactly 500 ms ends the agent, and one
// after 501 ms does not. Without an earlier press only a profile with ctrl_c_ends_at_once exits.
bool is_ctrl_c_exit(const cli::AgentProfile& agent, std::optional<SteadyInstant> last_ctrl_c,
                    SteadyInstant now, std::chrono::milliseconds window) {
  if (agent.ctrl_c_ends_at_once) return true;
  if (!last_ctrl_c) return false;
  // A `now` before the last press counts as no time passed, not as a negative duration.
  const auto elapsed = now < *last_ctrl_c ? SteadyInstant::duration::zero() : now - *last_ctrl_c;
  return elapsed <= window;
}

void end_agent_on_ctrl_c(ChildKillerCell& child_killer_cell, PtyMasterCell& pty_master_cell) {
  // The agent is ending either way: a kill that fails found it gone, a poisoned cell means the
  // master's release below ends it.
  if (auto killer = child_killer_cell.lock()) (void)(*killer)->kill();
  (void)release_pty_master(pty_master_cell);
}

void toggle_local_mode(LocalInputPumpInputs& inputs) {
  std::optional<bool> entering_local;  // none: the mode cell is poisoned
  {
    // The guard must be gone before the calls below, because enter_remote_mode locks the same cell
    // again.
    auto mode = inputs.view->mode().lock();
    if (mode) {
      const bool was_local = (*mode)->local_mode;
      (*mode)->local_mode = !was_local;
      // Leaving local mode without a cached app size marks the size as pending; entering local
      // mode leaves that flag alone.
      if (was_local) (*mode)->app_size_pending = !(*mode)->cached_app_size.has_value();
      entering_local = !was_local;
    }
  }
  // A poisoned mode cell takes the remote path.
  if (entering_local.value_or(false)) {
    enter_local_mode(inputs);
  } else {
    enter_remote_mode(inputs);
  }
}

void enter_local_mode(LocalInputPumpInputs& inputs) {
  draw_status_line_for_mode(true, *inputs.console_title_state, inputs.startup_grid,
                            inputs.status_labels, inputs.console);
  // The desktop's own size, or the startup grid while that is unknown, within the mirror's limits.
  const base::TerminalGrid grid =
      terminal_mirror::clamp_terminal_grid(desktop_size(inputs).value_or(inputs.startup_grid));
  inputs.log("INFO", "size: entering LocalMode from Ctrl-G; applied PTY resize to " +
                         std::to_string(grid.cols) + "x" + std::to_string(grid.rows) +
                         " (cols x rows)");
  // The updates share one queue, so their order here is the order in which they are queued: the
  // mode change goes ahead of the new size.
  send_update(inputs, writer_update::EnterLocalMode{});
  send_update(inputs, writer_update::ModeChanged{});
  if (inputs.console.bridged) announce_remote_grid(0, 0, inputs.console.out);
  // Stored before the resize is queued, so whoever handles that update finds the cell already set.
  set_pty_grid(inputs, grid);
  send_update(inputs, writer_update::LocalResize{grid});
  send_update(inputs, writer_update::SizeChanged{});
}

void enter_remote_mode(LocalInputPumpInputs& inputs) {
  draw_status_line(false, *inputs.console_title_state, inputs.startup_grid, inputs.status_labels,
                   inputs.console);
  // Copies the size out and lets the mode lock go before the console and queue work below.
  const std::optional<base::TerminalGrid> cached =
      inputs.view->mode()
          .with([](ModeState& mode) { return mode.cached_app_size; })
          .value_or(std::nullopt);
  inputs.log("INFO", "size: entering RemoteMode from Ctrl-G; cached app size=" +
                         format_cached_app_size(cached));
  send_update(inputs, writer_update::ModeChanged{});
  // Without a cached size, or with one below the minimum, the grid stays as it is; the mode
  // change, SizeChanged, ResumeRelay and the reconnect request are still sent.
  if (cached) {
    const base::TerminalGrid grid = remote_grid(inputs, *cached);
    if (grid.cols >= kMinRemoteCols && grid.rows >= kMinRemoteRows) {
      // The screen is left uncleared for a shell profile.
      if (!inputs.agent.shell)
        clear_local_screen_if_smaller(grid, desktop_size(inputs), inputs.console.out);
      if (inputs.console.bridged) announce_remote_grid(grid.cols, grid.rows, inputs.console.out);
      set_pty_grid(inputs, grid);
      protocol::ResizeEventV2 event{0, grid.cols, grid.rows, "remote-mode", 0};
      send_update(inputs, writer_update::Resize{std::move(event), grid});
    }
  }
  send_update(inputs, writer_update::SizeChanged{});
  // Queued after any resize, so the new grid is ahead of the resumed relay in the queue.
  send_update(inputs, writer_update::ResumeRelay{});
  // Unbounded: only a gone reader refuses.
  (void)inputs.reconnect_signal.try_send(ReconnectRequest{});
}

// Named locals around each co_await: g++ 12 mishandles temporaries inside co_await expressions.
platform::Awaitable<base::Status> pump_local_input(LocalInputPumpInputs inputs) {
  std::vector<char> buffer(kLocalInputChunk, 0);
  // Lives outside the loop, as does the last Ctrl+C time: a split sequence or a second press may
  // come in a later chunk.
  InputFilter filter;
  std::optional<SteadyInstant> last_ctrl_c;
  for (;;) {
    platform::Awaitable<bool> ready = inputs.input_ready();
    (void)co_await std::move(ready);
    base::Result<std::size_t> got = inputs.reader(buffer);
    if (!got) co_return base::Status(tl::unexpected(std::move(got).error()));
    // Zero bytes mean end of input, which is a success.
    if (*got == 0) co_return base::Status{};
    FilteredInput filtered = filter_local_input(filter, std::string_view(buffer.data(), *got));
    // All toggles run before the chunk's keys are queued, wherever Ctrl+G stood among them. Two
    // presses in one chunk end in the starting mode, but both transitions are carried out.
    for (std::size_t i = 0; i < filtered.ctrl_g_count; ++i) toggle_local_mode(inputs);
    // Empty when the chunk held just Ctrl+G, responses or the start of an unfinished sequence.
    if (filtered.keys.empty()) continue;
    base::Result<ChunkOutcome> outcome = forward_keys(inputs, filtered.keys, last_ctrl_c);
    if (!outcome) co_return base::Status(tl::unexpected(std::move(outcome).error()));
    if (*outcome == ChunkOutcome::kEndPump) co_return base::Status{};
  }
}

namespace {

platform::Awaitable<void> run_local_input_pump(LocalInputPumpInputs inputs) {
  // Copied first, because `inputs` is moved into the pump and the log is needed after it ends.
  LogFunction log = inputs.log;
  platform::Awaitable<base::Status> pump = pump_local_input(std::move(inputs));
  base::Status outcome = co_await std::move(pump);
  if (!outcome) log("WARN", "local input pump failed: " + outcome.error().full_text());
}

}  // namespace

void start_local_input_pump(const boost::asio::any_io_executor& executor,
                            LocalInputPumpInputs inputs) {
  // Returns without waiting for the pump. Ordinary failures are logged in the wrapper; the handler
  // receives an escaped exception, and a null pointer after a normal end.
  boost::asio::co_spawn(
      executor, run_local_input_pump(std::move(inputs)),
      [](const std::exception_ptr& error) { platform::report_task_panic(error); });
}

}  // namespace quillmox::relay_child
