// The first stage of start-up that touches the system: the agent in its pseudo-terminal.
#include <cstdint>
#include <utility>

#include "agent_process/pty_spawn.hpp"
#include "relay_child/session/start_stages.hpp"

namespace quillmox::relay_child {

base::Result<AgentPty> start_agent(SessionStartup& startup, RunningSession& s) {
  const cli::TargetCommand& target = startup.handover.target;
  auto pty = platform::open_pty(startup.grid);
  if (!pty) return base::fail("failed to open PTY", std::move(pty).error());
  // The bridge's credentials and set-up variables never reach the agent.
  const platform::PtyCommand command = agent_process::describe_agent_command(target);
  auto child = pty->slave.spawn(command);
  if (!child) return base::fail("failed to spawn " + target.program, std::move(child).error());
  startup.agent_pid = static_cast<std::uint32_t>(child->pid());
  s.program = target.program;
  s.child = *child;
  platform::ChildKiller killer = child->killer();

  log_line("INFO", agent_started_line(target));
  log_line("INFO", initial_size_line(startup.grid));
  { platform::PtySlave released = std::move(pty->slave); }

  auto output = pty->master.try_clone_reader();
  if (!output) return base::fail("failed to clone PTY reader", std::move(output).error());
  auto input = pty->master.take_writer();
  if (!input) return base::fail("failed to open PTY writer", std::move(input).error());
  // No empty-line prime (prime_shell_prompt): it is for the Windows console host, and a shell on
  // a pseudo-terminal prints its own prompt, so the first screen shows one.
  return AgentPty{std::move(pty->master), std::move(*output), std::move(*input), std::move(killer)};
}

}  // namespace quillmox::relay_child
