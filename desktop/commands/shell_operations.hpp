#pragma once
// The window shell's own operations that the page calls as "plugin:{namespace}|{operation}":
// admission by the grant table, then one row each (shell_operation_table.cpp: its mode and its
// keys in reading order, read by the command rule) whose body is here, over any `ShellHost`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/table.hpp"
#include "base/result.hpp"
#include "desktop/autostart/autostart.hpp"
#include "desktop/commands/call_row.hpp"
#include "desktop/commands/command_args.hpp"
#include "desktop/commands/command_context.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/shell/shell_host.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/runtime.hpp"

namespace quillmox::desktop::commands {

// What the operations use: the host, the application context, the runtime that runs their slow
// work, and the updates a check found, by the resource id the page was given. It outlives the
// host's loop and every task.
struct ShellOperations {
  ShellOperations(shell::ShellHost& shell_host, const config::AppContext& app_context,
                  platform::Runtime& rt)
      : host(shell_host), app(app_context), runtime(rt) {}
  ShellOperations(const ShellOperations&) = delete;
  ShellOperations& operator=(const ShellOperations&) = delete;

  shell::ShellHost& host;
  const config::AppContext& app;
  platform::Runtime& runtime;
  updater::UpdateTable found_updates;
};

// Where a call comes from: the label of its window, and whether the page is the program's own
// (served from the embedded files).
struct PageOrigin {
  std::string window_label = "main";
  bool local_page = true;
};

using ShellOperationRow = CallRow<ShellOperations>;

// All 15 rows, in the table's order.
std::span<const ShellOperationRow> shell_operation_table();
// Byte for byte; none for an operation this program does not carry out.
const ShellOperationRow* find_shell_operation(std::string_view name);

inline constexpr std::string_view kShellOperationPrefix = "plugin:";

bool is_shell_operation(std::string_view name);

// Succeeds when a grant of `operation` covers `origin`; else "shell operation not allowed: {op}".
base::Status admit_shell_operation(const config::GrantAuthority& grants, std::string_view operation,
                                   const PageOrigin& origin);

// "unsupported shell operation: {op}": admitted, but not one this program carries out.
std::string unsupported_operation_text(std::string_view operation);

// The login entry of this program: <autostart folder>/<identifier>.desktop, starting the
// executable recorded at start-up (resolved, so an installed program's own path) with no
// arguments.
base::Result<autostart::Autostart> login_entry(const config::AppContext& app);

// The options of the file dialogs, as the page sends them; keys it sends beside these (the open
// dialog's "multiple", the save dialog's "filters") are not read.
struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<bool> directory;
};
const base::json::Table<DialogOptions>& json_table(std::type_identity<DialogOptions>);

// The bodies, one per row.
CommandResult app_version(ShellOperations& ops);
CommandResult listen_event(ShellOperations& ops, std::string event, ChannelRef handler);
CommandResult unlisten_event(ShellOperations& ops, std::string event, std::uint64_t event_id);
CommandResult hide_window(ShellOperations& ops, std::string label);
CommandResult destroy_window(ShellOperations& ops, std::string label);
// An exit answers before the loop ends.
void process_exit(ShellOperations& ops, shell::Reply reply, std::int32_t code);
CommandResult process_restart(ShellOperations& ops);
// The page only ever chooses folders: without `directory` the open dialog is unsupported.
void open_dialog(ShellOperations& ops, shell::Reply reply, std::optional<DialogOptions> options);
void save_dialog(ShellOperations& ops, shell::Reply reply, std::optional<DialogOptions> options);
// An alert is never awaited: answered at once.
CommandResult message_dialog(ShellOperations& ops, std::string message,
                             std::optional<std::string> title, std::optional<std::string> kind);
CommandResult autostart_is_enabled(ShellOperations& ops);
CommandResult autostart_enable(ShellOperations& ops);
CommandResult autostart_disable(ShellOperations& ops);
// The network and disk work on the runtime's blocking pool.
AsyncCommandResult updater_check(ShellOperations& ops);
void updater_download_and_install(ShellOperations& ops, shell::Reply reply, ChannelRef on_event,
                                  std::uint64_t rid);

}  // namespace quillmox::desktop::commands
