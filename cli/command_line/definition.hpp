#pragma once
// The base definition of the session command line: the root `quillmox` and its fourteen
// subcommands, with English about and help texts. The localizing pass replaces every text.
#include <string>
#include <string_view>

#include "cli/argparse/command.hpp"

namespace quillmox::cli {

inline constexpr std::string_view kCliVersion = "0.1.4";

// Setting: where `update` looks for the command-line update manifest.
inline constexpr std::string_view kCliUpdateManifestUrl =
    "https://updates.quillmox.dev/update/cli.json";

// Relay URLs of the help examples; never contacted.
inline constexpr std::string_view kExampleLanRelay = "ws://192.168.1.10:8787";
inline constexpr std::string_view kExampleHostedRelay = "wss://relay.example.com";
inline constexpr std::string_view kExampleLoopbackRelay = "ws://127.0.0.1:8787";

// The example command lines of the after-help, two spaces before each, one per line. The base
// block lacks the `update` example that the localized blocks add.
std::string example_command_lines(bool with_update);

// The root's base after-help: thirteen lines.
std::string base_after_help();

// Completes a root created as `quillmox`: subcommands, about text, version and after-help.
argparse::Command cli_command(argparse::Command root);
argparse::Command add_cli_subcommands(argparse::Command command);

argparse::Command define_shell_args(argparse::Command command);
argparse::Command define_agent_args(argparse::Command command);
argparse::Command define_tool_args(argparse::Command command);
argparse::Command define_qr_args(argparse::Command command);
argparse::Command define_run_args(argparse::Command command);
argparse::Command define_forget_args(argparse::Command command);
argparse::Command define_config_args(argparse::Command command);
argparse::Command define_update_args(argparse::Command command);

}  // namespace quillmox::cli
