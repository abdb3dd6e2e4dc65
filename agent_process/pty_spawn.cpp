/*
 * Builds commands that run in a pseudo-terminal, and starts them. One path only describes the
 * agent's command, from a given base environment and a table of changes; the other opens a
 * terminal, starts the target with a smaller set of changes and hands back the child with the
 * master end. The reader and writer helpers then work on that master. Environment changes are
 * applied in sequence, so the order of the calls decides which value the child sees.
 */
#include "agent_process/pty_spawn.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "agent_process/program_resolution.hpp"

namespace quillmox::agent_process {
namespace {

// Set to an empty value, not removed: the child still sees these names, as in `TERM_PROGRAM=`.
constexpr std::array<std::string_view, 5> kEmptiedIntegrationVariables = {
    "PROMPT_EOL_MARK",
    "TERM_PROGRAM",
    "TERM_SESSION_ID",
    "ITERM_SESSION_ID",
    "ITERM_SHELL_INTEGRATION_INSTALLED",
};

// Removed by the agent's start-up after the environment table (PATH is set between the two
// groups). With the layer's final strip, no bridge credential reaches the agent.
constexpr std::array<std::string_view, 2> kStateChannelVariables = {"QUILLMOX_GUI_STATE_ADDR",
                                                                    "QUILLMOX_GUI_STATE_TOKEN"};
constexpr std::array<std::string_view, 5> kBridgeSetupVariables = {
    "QUILLMOX_GUI_BRIDGE", "QUILLMOX_GUI_BRIDGE_COLS", "QUILLMOX_GUI_BRIDGE_ROWS",
    "QUILLMOX_GUI_BRIDGE_RESIZE_FILE", "QUILLMOX_GUI_PARENT_PID"};

// The code points with the Unicode White_Space property. The zero-width space U+200B is not one of
// them, so it does not count as blank.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  // Text that is not valid UTF-8 counts as not blank, and the decoder below sees valid input only.
  // Empty text is blank, because the loop never runs.
  if (!base::is_valid_utf8(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    // The decoder moves `pos` past the character it read, which is why the loop header has no
    // step.
    if (!is_unicode_white_space(base::decode_utf8_at(text, pos))) return false;
  }
  return true;
}

}  // namespace

void apply_child_environment(platform::PtyCommand& command, const cli::AgentProfile& agent) {
  command.env("TERM", "xterm-256color");
  // Inherited sizes describe some other terminal, and programs may prefer them to the size of
  // their own PTY.
  command.env_remove("COLUMNS");
  command.env_remove("LINES");
  for (std::string_view name : kEmptiedIntegrationVariables) command.env(std::string(name), "");
  command.env("DISABLE_AUTO_TITLE", "true");
  if (agent.light_theme) {
    command.env_remove("QUILLMOX_TERMINAL_THEME");
    command.env_remove("COLORFGBG");
  }
  if (agent.shell) command.env("PROMPT", "$P$G");
}

platform::PtyCommand describe_agent_command(const cli::TargetCommand& target,
                                            const platform::Environment& base) {
  ResolvedCommand resolved = resolve_program_path(target.program, target.args);
  platform::PtyCommand command(std::move(resolved.program));
  command.args(resolved.args);
  command.base_environment(base);
  if (target.project) command.cwd(target.project->string());
  apply_child_environment(command, cli::agent_profile(target.kind.str()));
  for (std::string_view name : kStateChannelVariables) command.env_remove(std::string(name));
  // Without a PATH in `base`, or with one that is not valid UTF-8, no explicit value is set.
  if (auto path = base.get("PATH"); path && base::is_valid_utf8(*path)) {
    command.env("PATH", std::string(*path));
  }
  for (std::string_view name : kBridgeSetupVariables) command.env_remove(std::string(name));
  return command;
}

base::Result<PtySpawn> spawn_pty_command(const cli::TargetCommand& target, std::uint16_t rows,
                                         std::uint16_t cols,
                                         const EnvironmentPairs& extra_environment,
                                         std::optional<platform::Environment> base_environment) {
  if (is_blank(target.program)) return base::fail("target command cannot be empty");
  // Columns come before rows in the size, the reverse of this function's parameters. A zero is
  // raised to 1, so 0 by 0 opens as 1 by 1.
  auto pair =
      platform::open_pty({std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1)});
  if (!pair) return base::fail("failed to open PTY", std::move(pair).error());

  platform::PtyCommand command(target.program);
  command.args(target.args);
  if (target.project) command.cwd(target.project->string());
  if (base_environment) command.base_environment(std::move(*base_environment));
  // The caller's pairs go in before the fixed values, so a `TERM` or `COLUMNS` among them cannot
  // win.
  for (const auto& [name, value] : extra_environment) command.env(name, value);
  command.env("TERM", "xterm-256color");
  command.env("COLORTERM", "truecolor");
  command.env_remove("COLUMNS");
  command.env_remove("LINES");

  auto child = pair->slave.spawn(command);
  if (!child) return base::fail("failed to spawn " + target.program, std::move(child).error());
  { platform::PtySlave released = std::move(pair->slave); }
  // The parent's slave end is closed by now; held open, it would keep a reader on the master from
  // seeing the end of output. The pid is read before the child is moved into the result.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  return PtySpawn{pid, std::move(*child), std::move(pair->master)};
}

// Works once per master: a second call fails because the writer has been taken.
base::Result<platform::PtyWriter> take_pty_writer(platform::PtyMaster& master) {
  auto writer = master.take_writer();
  if (!writer) return base::fail("failed to take PTY writer", std::move(writer).error());
  return writer;
}

base::Result<platform::PtyReader> clone_pty_reader(const platform::PtyMaster& master) {
  auto reader = master.try_clone_reader();
  if (!reader) return base::fail("failed to clone PTY reader", std::move(reader).error());
  return reader;
}

}  // namespace quillmox::agent_process
