#pragma once
// The page commands: one row each, with its mode and its keys in reading order, and the lookup
// by exact name.
#include <span>
#include <string_view>

#include "desktop/commands/call_row.hpp"
#include "desktop/commands/command_context.hpp"

namespace quillmox::desktop::commands {

using CommandRow = CallRow<CommandContext>;

// All 51 rows, in the table's order.
std::span<const CommandRow> command_table();

// Byte for byte. Names are 8 to 29 bytes long: the length picks a group of at most seven rows,
// fixed at compile time, and only those are compared.
const CommandRow* find_command(std::string_view name);

}  // namespace quillmox::desktop::commands
