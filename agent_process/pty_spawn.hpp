#pragma once
// Starting a session's program in a pseudo-terminal, and the environment the agent gets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cli/command_line/agent_profile.hpp"
#include "cli/command_line/target_command.hpp"
#include "platform/environment.hpp"
#include "platform/pty.hpp"

namespace quillmox::agent_process {

// The relay child's changes to the agent's environment: TERM, the removed size variables, the
// terminal-integration variables set empty, DISABLE_AUTO_TITLE, and the per-kind rows.
void apply_child_environment(platform::PtyCommand& command, const cli::AgentProfile& agent);

// The relay child's agent command: the program as resolved, the project as the working
// directory as given, apply_child_environment, the bridge variables removed and PATH set
// explicitly. `base` is the environment the child starts from (normally this process's).
platform::PtyCommand describe_agent_command(
    const cli::TargetCommand& target,
    const platform::Environment& base = platform::Environment::of_current_process());

struct PtySpawn {
  std::optional<std::uint32_t> pid;
  platform::PtyChild child;
  platform::PtyMaster master;  // the slave is already released
};

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// The spawn of the desktop's local sessions: errors "target command cannot be empty" (before
// any PTY is opened), "failed to open PTY" and "failed to spawn {program}", causes attached.
base::Result<PtySpawn> spawn_pty_command(
    const cli::TargetCommand& target, std::uint16_t rows, std::uint16_t cols,
    const EnvironmentPairs& extra_environment,
    std::optional<platform::Environment> base_environment = std::nullopt);

// "failed to take PTY writer" with the cause.
base::Result<platform::PtyWriter> take_pty_writer(platform::PtyMaster& master);
// "failed to clone PTY reader" with the cause.
base::Result<platform::PtyReader> clone_pty_reader(const platform::PtyMaster& master);

}  // namespace quillmox::agent_process
