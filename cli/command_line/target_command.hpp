#pragma once
// What a session runs, and the three ways to build it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "cli/command_line/cli_command.hpp"
#include "cli/command_line/session_kind.hpp"

namespace quillmox::cli {

struct TargetCommand {
  SessionKind kind;
  std::string program;  // one text, never split into words
  std::vector<std::string> args;
  // Every constructor fills it: the given directory, else the current directory at the call.
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  friend bool operator==(const TargetCommand&, const TargetCommand&) = default;
};

struct ProgramAndArgs {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const ProgramAndArgs&, const ProgramAndArgs&) = default;
};

// "--no-alt-screen".
std::vector<std::string> codex_default_args();

// cmd.exe with AutoRun skipped, echo off, and the console switched to UTF-8 before staying open.
// Kept as data: on this platform the default shell is platform::default_shell().
ProgramAndArgs default_windows_shell();

// The target of a session subcommand; the seven other subcommands have none. A missing project
// becomes the current directory, whose read failure is returned as the OS error it is.
base::Result<TargetCommand> subcommand_target(const CliCommand& command);

// One of shell, claude, codex, opencode, gemini, aider, compared byte for byte. The shell's
// program is read from `env`.
base::Result<TargetCommand> builtin_tool_target(std::string_view kind,
                                                std::optional<std::filesystem::path> project,
                                                std::optional<std::string> relay,
                                                const base::EnvLookup& env = base::process_env);

// A custom tool of the configuration; its name must be a valid session kind.
base::Result<TargetCommand> custom_tool_target(std::string_view name, std::string program,
                                               std::vector<std::string> args,
                                               std::optional<std::filesystem::path> project,
                                               std::optional<std::string> relay);

}  // namespace quillmox::cli
