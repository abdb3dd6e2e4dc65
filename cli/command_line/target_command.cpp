/*
 * Builds a TargetCommand from a parsed subcommand, a built-in kind name or a configured tool. Each
 * route settles a program with its arguments, a project directory and a session kind, then joins
 * them in make_target. Built-in kinds take their program from the agent profile unless a shell
 * command is given, while tools bring their own program and have their name checked as a session
 * kind. The first step that fails ends the build, and its error is the one returned.
 */
#include "cli/command_line/target_command.hpp"

#include <system_error>
#include <type_traits>

#include "cli/command_line/agent_profile.hpp"
#include "platform/default_shell.hpp"

namespace quillmox::cli {
namespace {

using std::filesystem::path;

// The built-in kinds other than shell run the program of their own name.
std::optional<ProgramAndArgs> builtin_program(std::string_view kind,
                                              const base::EnvLookup& env = base::process_env) {
  const AgentProfile& profile = agent_profile(kind);
  if (!profile.builtin) return std::nullopt;
  // The shell is handled before the general case because its program depends on `env`; a kind such
  // as `codex` runs `codex` with its profile's default arguments.
  if (profile.shell) return ProgramAndArgs{platform::default_shell(env), {}};
  return ProgramAndArgs{std::string(kind), profile.default_args};
}

base::Result<path> project_or_current_dir(std::optional<path> project) {
  if (project) return std::move(*project);
  // The error_code overload reports an OS failure through `error` instead of throwing, so it can
  // travel in the Result.
  std::error_code error;
  path cwd = std::filesystem::current_path(error);
  if (error) return base::fail_errno(error.value());
  return cwd;
}

// A name known to satisfy the kind rule (a built-in or subcommand name).
SessionKind known_kind(std::string_view name) {
  // The value is taken without testing for an error, so a name that has not been checked must not
  // come through here.
  return parse_session_kind(std::string(name)).value();
}

TargetCommand make_target(SessionKind kind, ProgramAndArgs program, path project,
                          std::optional<std::string> relay) {
  return TargetCommand{std::move(kind), std::move(program.program), std::move(program.args),
                       std::move(project), std::move(relay)};
}

base::Result<TargetCommand> shell_target(const ShellArgs& shell) {
  // A given command stays one program text with no arguments: `npm test` is not split into two
  // words.
  ProgramAndArgs program = shell.cmd ? ProgramAndArgs{*shell.cmd, {}} : *builtin_program("shell");
  QM_TRY_ASSIGN(path project, project_or_current_dir(shell.project));
  return make_target(known_kind("shell"), std::move(program), std::move(project), shell.relay);
}

base::Result<TargetCommand> agent_target(std::string_view name, const AgentArgs& agent) {
  // The optional is dereferenced unchecked, so the name must belong to a profile marked builtin.
  ProgramAndArgs program = *builtin_program(name);
  QM_TRY_ASSIGN(path project, project_or_current_dir(agent.project));
  return make_target(known_kind(name), std::move(program), std::move(project), agent.relay);
}

base::Result<TargetCommand> tool_target(const ToolArgs& tool) {
  ProgramAndArgs program{tool.cmd, tool.args};
  QM_TRY_ASSIGN(path project, project_or_current_dir(tool.project));
  std::optional<std::string> relay = tool.relay;
  // Checked after the directory, so when both would fail the caller sees the directory's error and
  // not the name's.
  QM_TRY_ASSIGN(SessionKind kind, parse_session_kind(tool.name));
  return make_target(std::move(kind), std::move(program), std::move(project), std::move(relay));
}

}  // namespace

std::vector<std::string> codex_default_args() { return agent_profile("codex").default_args; }

ProgramAndArgs default_windows_shell() { return {"cmd.exe", {"/D", "/Q", "/K", "chcp 65001>nul"}}; }

base::Result<TargetCommand> subcommand_target(const CliCommand& command) {
  return std::visit(
      [](const auto& variant) -> base::Result<TargetCommand> {
        using Args = std::decay_t<decltype(variant.args)>;
        if constexpr (std::is_same_v<Args, ShellArgs>) {
          return shell_target(variant.args);
        } else if constexpr (std::is_same_v<Args, AgentArgs>) {
          return agent_target(variant.kName, variant.args);
        } else if constexpr (std::is_same_v<Args, ToolArgs>) {
          return tool_target(variant.args);
        } else {
          // Reached by every alternative whose args type is none of the three above, so a new
          // session subcommand with its own record type needs a branch here.
          return base::fail("recent commands do not map directly to a target command");
        }
      },
      command.value);
}

base::Result<TargetCommand> builtin_tool_target(std::string_view kind, std::optional<path> project,
                                                std::optional<std::string> relay,
                                                const base::EnvLookup& env) {
  QM_TRY_ASSIGN(path resolved, project_or_current_dir(std::move(project)));
  std::optional<ProgramAndArgs> program = builtin_program(kind, env);
  // Past this test the kind is a built-in name, which is what known_kind relies on below.
  if (!program) {
    return base::fail("unknown tool kind `" + std::string(kind) +
                      "`; use shell, claude, codex, opencode, gemini or aider");
  }
  return make_target(known_kind(kind), std::move(*program), std::move(resolved), std::move(relay));
}

base::Result<TargetCommand> custom_tool_target(std::string_view name, std::string program,
                                               std::vector<std::string> args,
                                               std::optional<path> project,
                                               std::optional<std::string> relay) {
  QM_TRY_ASSIGN(path resolved, project_or_current_dir(std::move(project)));
  QM_TRY_ASSIGN(SessionKind kind, parse_session_kind(std::string(name)));
  return make_target(std::move(kind), {std::move(program), std::move(args)}, std::move(resolved),
                     std::move(relay));
}

}  // namespace quillmox::cli
