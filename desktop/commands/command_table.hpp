#pragma once
// The page commands: one row each, with its mode and its keys in reading order, and the lookup
// by exact name.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/commands/command_context.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::commands {

// sync: runs on the thread that delivers the calls (the main thread); async: a task on the
// runtime.
enum class Mode : std::uint8_t { kSync, kAsync };

inline constexpr std::size_t kMaxKeys = 6;

struct CommandRow;
// Reads the row's arguments and runs its body (now, or as a task that owns the reply).
using Runner = void (*)(CommandContext& ctx, const CommandRow& row, shell::PageCall& call);

struct CommandRow {
  std::string_view name;
  Mode mode;
  std::array<std::string_view, kMaxKeys> key_slots;
  std::size_t key_count;
  Runner run;
  std::span<const std::string_view> keys() const { return {key_slots.data(), key_count}; }
};

// All 51 rows, in the table's order.
std::span<const CommandRow> command_table();

// Byte for byte. Names are 8 to 29 bytes long: the length picks a group of at most seven rows,
// fixed at compile time, and only those are compared.
const CommandRow* find_command(std::string_view name);

}  // namespace quillmox::desktop::commands
