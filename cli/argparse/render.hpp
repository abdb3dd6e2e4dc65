#pragma once
// Plain-text renderings of a command: usage line, help, version and error reports. No colour.
#include <string>
#include <string_view>

#include "cli/argparse/command.hpp"

namespace quillmox::cli::argparse {

// How an argument is named in usage lines and errors: "--cmd <CMD>", "--png", "<NAME>",
// "[-- <ARGS>...]" when optional and collecting.
std::string arg_display(const Arg& arg);

// `path` is the program name followed by the subcommand names, e.g. "quillmox tool".
std::string render_usage(const Command& command, std::string_view path);

// The template when the command has one, else: about, "Usage: …", the sections, after-help.
std::string render_help(const Command& command, std::string_view path);

// "{name} {version}".
std::string render_version(const Command& command);

// "error: {message}", the usage line and, when the command has a help flag, a hint to use it.
std::string render_error(const Command& command, std::string_view path, std::string_view message);

}  // namespace quillmox::cli::argparse
