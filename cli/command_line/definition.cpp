/*
 * Builds the argument tree of the `quillmox` program: cli_command fills the root, and
 * add_cli_subcommands walks a table whose rows pair a name with the function that adds its
 * arguments. Those functions take a Command by value, extend it and hand it back. The argument ids
 * given here are the link to the other steps: the localizer finds arguments by id to replace their
 * texts, and the reader takes the parsed values out by the same id and type.
 */
#include "cli/command_line/definition.hpp"

#include "cli/command_line/cli_command.hpp"

namespace quillmox::cli {
namespace {

using argparse::Arg;
using argparse::Command;
using argparse::ValueType;

constexpr const char* kRelayHelp = "Relay websocket URL for secure app pairing";

Arg with_help(Arg arg, std::string help) {
  arg.help = std::move(help);
  return arg;
}

// The id is the key used in code and the long name is what the user types; they can differ, as in
// `manifest_url` and `--manifest-url`.
Arg option(std::string id, std::string long_name, std::string value_name, ValueType type,
           std::string help) {
  return with_help(Arg::option(std::move(id), std::move(long_name), std::move(value_name), type),
                   std::move(help));
}

// Stored as a path, so it has to be read with take_path_arg; asking for text would be a type
// mismatch.
Arg project_option(std::string help) {
  return option("project", "project", "PROJECT", ValueType::kPath, std::move(help));
}

Arg relay_option() { return option("relay", "relay", "RELAY", ValueType::kText, kRelayHelp); }

// Shared by `run` and `forget`, so both are read through the same required id.
Arg selector_positional() {
  Arg selector = with_help(Arg::positional("selector", "SELECTOR", ValueType::kText),
                           "Recent session number or id");
  selector.required = true;
  return selector;
}

// Lets `tui` and `recent` fill the define column like the other rows, so the loop needs no null
// check.
Command no_args(Command command) { return command; }

struct SubcommandRow {
  std::string_view name;
  Command (*define)(Command);
  const char* about;
};

// In the order of kCliSubcommandNames.
const SubcommandRow kSubcommands[] = {
    {"shell", define_shell_args, "Start a local shell in a PTY"},
    {"claude", define_agent_args, "Start Claude Code in a PTY"},
    {"codex", define_agent_args, "Start Codex in a PTY"},
    {"opencode", define_agent_args, "Start OpenCode in a PTY"},
    {"gemini", define_agent_args, "Start Gemini CLI in a PTY"},
    {"aider", define_agent_args, "Start Aider in a PTY"},
    {"tool", define_tool_args, "Start any command as a named tool session in a PTY"},
    {"tui", no_args, "Launch the interactive TUI to pick and start a tool"},
    {"qr", define_qr_args, "Re-display the pairing QR/URL for an existing session"},
    {"recent", no_args, "List previously used relay sessions"},
    {"run", define_run_args, "Run a previously used relay session by number or id"},
    {"forget", define_forget_args, "Remove a previously used relay session by number or id"},
    {"config", define_config_args, "Show the launcher config file path and its current contents"},
    {"update", define_update_args, "Check for a QuillMox CLI update and download it"},
};
// Checks the count only; two swapped rows would still compile.
static_assert(std::size(kSubcommands) == kCliSubcommandNames.size());

}  // namespace

std::string example_command_lines(bool with_update) {
  // Turned into std::string so that the `+` chain below joins strings from its first operand on.
  const std::string lan(kExampleLanRelay), hosted(kExampleHostedRelay),
      loopback(kExampleLoopbackRelay);
  std::string lines =
      "  quillmox shell --relay " + lan + "\n" + "  quillmox codex --relay " + lan + "\n" +
      "  quillmox claude --project /path/to/project --relay " + hosted + "\n" +
      "  quillmox opencode --relay " + loopback + "\n" + "  quillmox gemini --relay " + loopback +
      "\n" + "  quillmox aider --project /path/to/project --relay " + hosted + "\n" +
      "  quillmox tool my-agent --cmd my-agent --relay " + hosted + " -- --model flash\n" +
      "  quillmox qr --project /path/to/project --kind codex\n";
  // Eight example lines come before this one, so the result has eight lines or nine.
  if (with_update) lines += "  quillmox update\n";
  return lines;
}

// One heading, eight examples, a blank line, the relay heading and two relay lines make the
// thirteen.
std::string base_after_help() {
  return "Examples:\n" + example_command_lines(false) +
         "\n"
         "Relay:\n"
         "  --relay starts relay mode and prints a pairing QR/code for the app.\n"
         "  Run `quillmox <command> --help` for command-specific options.\n";
}

// The about and after-help texts set here are replaced later by build_cli_command; the version is
// not set again there, so kCliVersion is what remains.
Command cli_command(Command root) {
  root = add_cli_subcommands(std::move(root));
  root.about("Remote AI coding agent controller");
  root.version(std::string(kCliVersion));
  root.after_help(base_after_help());
  return root;
}

// The row's function gets a Command that has only its name; the about text is added before the
// finished subcommand is moved into the parent.
Command add_cli_subcommands(Command command) {
  for (const SubcommandRow& row : kSubcommands) {
    Command sub = row.define(Command(std::string(row.name)));
    sub.about(row.about);
    command.subcommand(std::move(sub));
  }
  return command;
}

Command define_shell_args(Command command) {
  command.arg(option(
      "cmd", "cmd", "CMD", ValueType::kText,
      "Shell program to run. Defaults to PowerShell on Windows, or $SHELL/zsh/sh elsewhere"));
  command.arg(project_option("Working directory for the child process"));
  command.arg(relay_option());
  return command;
}

Command define_agent_args(Command command) {
  command.arg(project_option("Working directory for the agent process"));
  command.arg(relay_option());
  return command;
}

// `quillmox tool my-agent --cmd my-agent -- --model flash` gives name and cmd `my-agent` and the
// args `--model` and `flash`; what follows `--` is not taken as options of `tool`.
Command define_tool_args(Command command) {
  Arg name = with_help(
      Arg::positional("name", "NAME", ValueType::kText),
      "Stable tool id shown in the app and recent list, for tools without a built-in subcommand");
  name.required = true;
  Arg cmd = option("cmd", "cmd", "CMD", ValueType::kText, "Program to run for this tool session");
  cmd.required = true;
  command.arg(std::move(name));
  command.arg(std::move(cmd));
  command.arg(project_option("Working directory for the tool process"));
  command.arg(relay_option());
  command.arg(with_help(Arg::after_separator("args", "ARGS", ValueType::kText),
                        "Arguments passed to the tool program after `--`"));
  return command;
}

Command define_qr_args(Command command) {
  command.arg(
      project_option("Project directory whose pairing session should be shown. Defaults to the "
                     "current directory"));
  Arg kind = option("kind", "kind", "KIND", ValueType::kText,
                    "Session kind to show, for example codex, claude, opencode or shell");
  // read_qr_args treats an absent kind as an error, so this default is what allows `--kind` to be
  // left out.
  kind.default_value = "shell";
  command.arg(std::move(kind));
  command.arg(with_help(Arg::flag("png", "png"),
                        "Also write the QR to a room-scoped PNG under `.quillmox/pairing/`"));
  return command;
}

Command define_run_args(Command command) {
  command.arg(selector_positional());
  return command;
}

Command define_forget_args(Command command) {
  command.arg(selector_positional());
  return command;
}

Command define_config_args(Command command) {
  command.arg(with_help(Arg::flag("path", "path"),
                        "Print only the config file path (useful for scripting/editing)"));
  return command;
}

Command define_update_args(Command command) {
  Arg manifest = option("manifest_url", "manifest-url", "MANIFEST_URL", ValueType::kText,
                        "CLI update manifest URL");
  // As with `--kind`, the reader requires a value, and the default stands in when the option is
  // left out.
  manifest.default_value = std::string(kCliUpdateManifestUrl);
  command.arg(std::move(manifest));
  command.arg(with_help(Arg::flag("download_only", "download-only"),
                        "Download and verify the update without replacing the current executable"));
  return command;
}

}  // namespace quillmox::cli
