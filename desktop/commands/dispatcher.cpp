/*
 * Routes each page call by its name. The handler from with_shell_operations answers shell
 * operations itself and passes every other name to the wrapped handler, which may be the one from
 * make_invoke_handler. Both handlers hold their context by reference, so it has to outlive them.
 */
#include "desktop/commands/dispatcher.hpp"

#include "desktop/commands/command_table.hpp"

namespace quillmox::desktop::commands {

bool invoke_handler(CommandContext& ctx, shell::PageCall& call) {
  const CommandRow* row = find_command(call.name);
  if (row == nullptr) return false;
  row->run(ctx, *row, call);
  return true;
}

shell::CallHandler make_invoke_handler(CommandContext& ctx) {
  return [&ctx](shell::PageCall& call) { return invoke_handler(ctx, call); };
}

void handle_shell_operation(ShellOperations& ops, const PageOrigin& origin, shell::PageCall& call) {
  // Admission comes before the row lookup, so a refused name gets the refusal text even if no row
  // exists for it.
  if (auto admitted = admit_shell_operation(ops.app.grants, call.name, origin); !admitted) {
    call.reply.reject(admitted.error().message());
    return;
  }
  const ShellOperationRow* row = find_shell_operation(call.name);
  if (row == nullptr) return call.reply.reject(unsupported_operation_text(call.name));
  row->run(ops, *row, call);
}

shell::CallHandler with_shell_operations(ShellOperations& ops, shell::CallHandler commands) {
  return [&ops, commands = std::move(commands)](shell::PageCall& call) {
    // An empty `commands` gives false, the same answer as an unknown command name.
    if (!is_shell_operation(call.name)) return commands && commands(call);
    handle_shell_operation(ops, PageOrigin{}, call);
    return true;
  };
}

}  // namespace quillmox::desktop::commands
