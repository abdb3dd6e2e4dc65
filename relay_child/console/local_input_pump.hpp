#pragma once
// The task that reads the keys typed in the local view (the desktop tab through the child's
// standard input, or a real console): it cleans them with the input filter, forwards them to the
// agent, switches between RemoteMode and LocalMode on Ctrl+G, and ends the agent on Ctrl+C under
// the exit rule below.
//
// The task waits on the runtime for standard input to turn readable, so no thread is blocked in
// its read. It is never cancelled: it may stay waiting after the session has ended, and the
// process ends through _exit. Everything it uses is held by shared reference.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/asio_fwd.hpp"
#include "platform/descriptor_wait.hpp"
#include "relay_child/console/console.hpp"
#include "relay_child/console/input_filter.hpp"
#include "relay_child/common/agent_input.hpp"
#include "relay_child/common/pty_cells.hpp"
#include "relay_child/common/chunk_reader.hpp"
#include "relay_child/common/session_queues.hpp"
#include "relay_child/common/view_state.hpp"

namespace quillmox::relay_child {

inline constexpr std::size_t kLocalInputChunk = 8192;
inline constexpr std::chrono::milliseconds kCtrlCExitWindow{900};

using SteadyInstant = std::chrono::steady_clock::time_point;

// True for an agent that ends on one Ctrl+C, or when the previous Ctrl+C lies at most `window`
// back; a `now` before `last_ctrl_c` counts as no time at all.
bool is_ctrl_c_exit(const cli::AgentProfile& agent, std::optional<SteadyInstant> last_ctrl_c,
                    SteadyInstant now, std::chrono::milliseconds window = kCtrlCExitWindow);

// Kills the agent and closes the pseudo console; a poisoned cell skips its step.
void end_agent_on_ctrl_c(ChildKillerCell& child_killer_cell, PtyMasterCell& pty_master_cell);

struct LocalInputPumpInputs {
  std::shared_ptr<ViewState> view;  // the mode, the PTY grid and the session label
  std::shared_ptr<ConsoleTitleState> console_title_state;
  StatusLabels status_labels;
  platform::QueueSender<RelayWriterUpdate> writer_updates;
  platform::QueueSender<ReconnectRequest> reconnect_signal;
  // The keys are queued for the agent; beyond the queue's bound they are dropped (its stall
  // WARN says so), since the local view has no way to send them again.
  std::shared_ptr<AgentInput> agent_input;
  // Ends the agent on Ctrl+C; session main passes end_agent_on_ctrl_c over its cells.
  std::function<void()> end_agent;
  cli::AgentProfile agent;
  // The start-up grid as read from the local view, before clamping.
  base::TerminalGrid startup_grid;

  ChunkReader reader = read_standard_input();
  // Resumes once a read of `reader` will not block; false where that cannot be told (a regular
  // file, /dev/null: reads of those never block), and the read then happens at once.
  std::function<platform::Awaitable<bool>()> input_ready = [] {
    return platform::until_readable(STDIN_FILENO);
  };
  std::function<SteadyInstant()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds ctrl_c_window = kCtrlCExitWindow;
  // The console, the desktop size cell, the language and whether the desktop bridge is on.
  ConsoleTarget console;
  LogFunction log = [](std::string_view level, std::string_view message) {
    log_message(level, message);
  };
};

// Runs until standard input ends or the agent is ended by Ctrl+C (both success), or a read fails
// or the agent's input has failed (the error).
platform::Awaitable<base::Status> pump_local_input(LocalInputPumpInputs inputs);

// One toggle, as Ctrl+G does it: the flag change under the mode lock, then the mode's procedure.
void toggle_local_mode(LocalInputPumpInputs& inputs);
void enter_local_mode(LocalInputPumpInputs& inputs);
void enter_remote_mode(LocalInputPumpInputs& inputs);

// Starts the pump as a task on `executor`; a failure of the pump is logged at WARN.
void start_local_input_pump(const boost::asio::any_io_executor& executor,
                            LocalInputPumpInputs inputs);

}  // namespace quillmox::relay_child
