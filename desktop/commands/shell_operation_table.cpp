/*
 * Fixes at compile time which shell operations can be carried out, tying each name to its body,
 * its mode and the keys of its arguments, and finds a row by name. Lookup says nothing about
 * permission, which is decided separately from the grants.
 */
#include "desktop/commands/shell_operations.hpp"

#include <algorithm>
#include <array>

#include "desktop/commands/command_runner.hpp"

namespace quillmox::desktop::commands {
namespace {

constexpr Mode kSync = Mode::kSync;
constexpr Mode kAsync = Mode::kAsync;
constexpr Mode kReplies = Mode::kReplies;

// Gives every entry the same type, which the array below needs to deduce its element type.
template <Mode M, auto Body>
consteval ShellOperationRow operation(std::string_view name,
                                      std::initializer_list<std::string_view> keys) {
  return command<M, Body>(name, keys);
}

// Names and keys are the page's (frontend/src/core/shell.js); keys are read in the order given.
constexpr std::array kOperations = {
    operation<kSync, &autostart_disable>("plugin:autostart|disable", {}),
    operation<kSync, &autostart_enable>("plugin:autostart|enable", {}),
    operation<kSync, &autostart_is_enabled>("plugin:autostart|is_enabled", {}),
    operation<kSync, &app_version>("plugin:app|version", {}),
    operation<kSync, &message_dialog>("plugin:dialog|message", {"message", "title", "kind"}),
    operation<kReplies, &open_dialog>("plugin:dialog|open", {"options"}),
    operation<kReplies, &save_dialog>("plugin:dialog|save", {"options"}),
    operation<kSync, &listen_event>("plugin:event|listen", {"event", "handler"}),
    operation<kSync, &unlisten_event>("plugin:event|unlisten", {"event", "eventId"}),
    operation<kReplies, &process_exit>("plugin:process|exit", {"code"}),
    operation<kSync, &process_restart>("plugin:process|restart", {}),
    operation<kAsync, &updater_check>("plugin:updater|check", {}),
    operation<kReplies, &updater_download_and_install>("plugin:updater|download_and_install",
                                                       {"onEvent", "rid"}),
    operation<kSync, &destroy_window>("plugin:window|destroy", {"label"}),
    operation<kSync, &hide_window>("plugin:window|hide", {"label"}),
};
// A row added or dropped must change this count, and the header's mention of it, on purpose.
static_assert(kOperations.size() == 15);
// is_shell_operation tests for this same prefix, so a row without it would not be recognised as a
// shell operation.
static_assert(std::ranges::all_of(kOperations, [](const ShellOperationRow& row) {
  return row.name.starts_with(kShellOperationPrefix);
}));

}  // namespace

std::span<const ShellOperationRow> shell_operation_table() { return kOperations; }

// A linear search, exact in case and length. The pointer refers to the constant table and stays
// valid for the whole run.
const ShellOperationRow* find_shell_operation(std::string_view name) {
  const auto* found = std::ranges::find(kOperations, name, &ShellOperationRow::name);
  return found == kOperations.end() ? nullptr : found;
}

}  // namespace quillmox::desktop::commands
