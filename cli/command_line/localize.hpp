#pragma once
// The command line as it is parsed: the base definition with every text in English or Chinese,
// the help and version flags, headings, and in Chinese a help template of its own.
#include <string>
#include <string_view>

#include "cli/argparse/command.hpp"

namespace quillmox::cli {

// "{before-help}{name} {version}\n{about}\n\n用法: {usage}\n\n{all-args}{after-help}".
extern const std::string_view kChineseHelpTemplate;

// The root's example block in the chosen language: fourteen lines.
std::string localized_after_help(bool chinese);

// Options heading, help flag and (in Chinese) the template, for one command.
argparse::Command localize_help_and_options(argparse::Command command, bool chinese);

// The steps shared by the five agent subcommands.
argparse::Command localize_project_relay_args(argparse::Command command, bool chinese,
                                              std::string english_about, std::string chinese_about);

// The localized root command `quillmox`.
argparse::Command build_cli_command(bool chinese);

}  // namespace quillmox::cli
