/*
 * Tells whether a word names a subcommand by searching the shared name table; case matters.
 */
#include "cli/command_line/cli_command.hpp"

#include <algorithm>

namespace quillmox::cli {

bool is_cli_subcommand(std::string_view name) noexcept {
  return std::find(kCliSubcommandNames.begin(), kCliSubcommandNames.end(), name) !=
         kCliSubcommandNames.end();
}

}  // namespace quillmox::cli
