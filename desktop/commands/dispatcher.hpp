#pragma once
// The one handler of every page call.
#include "desktop/commands/command_context.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::commands {

// Finds the command by its exact name; false for an unknown name (the host rejects the call with
// "Command {} not found"). A sync command reads its arguments and runs here, answering before
// this returns; an async one becomes a task on the runtime that owns the call and answers once.
bool invoke_handler(CommandContext& ctx, shell::PageCall& call);

// `invoke_handler` bound to the context, as the host takes it. The context outlives the host's
// loop and every task.
shell::CallHandler make_invoke_handler(CommandContext& ctx);

}  // namespace quillmox::desktop::commands
