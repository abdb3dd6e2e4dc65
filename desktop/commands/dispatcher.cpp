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

}  // namespace quillmox::desktop::commands
