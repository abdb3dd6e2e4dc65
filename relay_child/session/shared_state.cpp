// The stage that makes the state the session's threads and tasks share, in its fixed order.
#include <memory>
#include <utility>

#include "relay_child/common/agent_input.hpp"
#include "relay_child/session/start_stages.hpp"

namespace quillmox::relay_child {

// Takes the input, master and killer out of pty and leaves pty.output in place for the output
// pump. If the agent's input cannot be started, it returns before it sets any field of s.
base::Status make_shared_state(SessionStartup& startup, AgentPty& pty, RunningSession& s) {
  const cli::TargetCommand& target = startup.handover.target;
  auto agent_input =
      start_agent_input(std::move(pty.input), target.program, log_line, startup.reconnect.sender);
  if (!agent_input) return base::fail("failed to open PTY writer", std::move(agent_input).error());
  s.agent_input = std::move(*agent_input);
  s.pty_master_cell = std::make_shared<PtyMasterCell>(std::move(pty.master));
  s.child_killer_cell = std::make_shared<ChildKillerCell>(std::move(pty.killer));
  s.console_title_state = std::make_shared<ConsoleTitleState>();
  startup.mouse_mode_state = std::make_shared<MouseModeCell>();
  // Chosen here but used later: output_pump_inputs moves it into the output pump.
  startup.filter_palette = filter_palette_for_session(startup.palettes, startup.agent.light_theme);
  startup.view = std::make_shared<ViewState>(startup.grid, target.kind.str(), startup.desktop_size);
  // These are copies. startup goes away when start-up returns, and its senders with it, so session
  // main needs its own to keep the queues open.
  s.outbound = startup.outbound_queue.sender;
  s.writer_updates = startup.writer_update_queue.sender;
  s.reconnect = startup.reconnect.sender;
  s.relay_sinks = startup.relay_sink_queue.sender;
  return {};
}

}  // namespace quillmox::relay_child
