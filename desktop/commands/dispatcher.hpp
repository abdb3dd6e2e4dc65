#pragma once
// The one handler of every page call: the shell operations ("plugin:…"), then the commands.
#include "desktop/commands/command_context.hpp"
#include "desktop/commands/shell_operations.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::commands {

// Finds the command by its exact name; false for an unknown name (the host rejects the call with
// "Command {} not found"). A sync command reads its arguments and runs here, answering before
// this returns; an async one becomes a task on the runtime that owns the call and answers once.
bool invoke_handler(CommandContext& ctx, shell::PageCall& call);

// `invoke_handler` bound to the context, as the host takes it. The context outlives the host's
// loop and every task.
shell::CallHandler make_invoke_handler(CommandContext& ctx);

// Answers one shell operation: refused unless the grant table admits it from `origin`, then run
// by its row, else "unsupported shell operation: {op}". Always answers.
void handle_shell_operation(ShellOperations& ops, const PageOrigin& origin, shell::PageCall& call);

// The handler a host is given: shell operations answered by `ops`, every other name passed to
// `commands` (the command dispatcher, then any commands of a test's own) whatever the grant
// table holds.
shell::CallHandler with_shell_operations(ShellOperations& ops, shell::CallHandler commands);

}  // namespace quillmox::desktop::commands
