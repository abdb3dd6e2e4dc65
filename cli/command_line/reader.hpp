#pragma once
// Reads a parse result into the typed command line. Reading takes entries out of the table, so
// a table can be read once; read a copy to keep the parse result.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/argparse/matches.hpp"
#include "cli/argparse/parser.hpp"
#include "cli/command_line/cli_command.hpp"

namespace quillmox::cli {

// The definition stored an entry with another type than the reader asks for.
struct TypeMismatch {
  std::string id;
  std::string description;  // names the stored and the requested type
};

template <class T>
using Taken = tl::expected<std::optional<T>, TypeMismatch>;

// Each taker removes the entry under `id` and returns its value, or nothing when there is none.
// On a type mismatch the entry is put back unchanged.
Taken<std::filesystem::path> take_path_arg(argparse::ArgMatches& matches, std::string_view id);
Taken<std::string> take_string_arg(argparse::ArgMatches& matches, std::string_view id);
Taken<bool> take_flag_arg(argparse::ArgMatches& matches, std::string_view id);
// All values, in command-line order.
Taken<std::vector<std::string>> take_string_list_arg(argparse::ArgMatches& matches,
                                                     std::string_view id);

// Record readers: fields in declaration order, stopping at the first failure. A type mismatch
// aborts with "Mismatch between definition and access of `{id}`. {description}".
argparse::ParseResult<ShellArgs> read_shell_args(argparse::ArgMatches& matches);
argparse::ParseResult<AgentArgs> read_agent_args(argparse::ArgMatches& matches);
argparse::ParseResult<ToolArgs> read_tool_args(argparse::ArgMatches& matches);
argparse::ParseResult<QrArgs> read_qr_args(argparse::ArgMatches& matches);
argparse::ParseResult<ForgetArgs> read_selector_arg(argparse::ArgMatches& matches);
argparse::ParseResult<ConfigArgs> read_config_args(argparse::ArgMatches& matches);
argparse::ParseResult<UpdateArgs> read_update_args(argparse::ArgMatches& matches);

// Takes the matched subcommand out of `matches` and reads its record.
argparse::ParseResult<CliCommand> read_cli_command(argparse::ArgMatches& matches);

// Reads a copy of `parsed`: no command when no known subcommand was matched.
argparse::ParseResult<Cli> read_cli(const argparse::ArgMatches& parsed);

}  // namespace quillmox::cli
