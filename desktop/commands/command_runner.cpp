#include "desktop/commands/command_runner.hpp"

namespace quillmox::desktop::commands {

std::string not_built_text(std::string_view command) {
  return "command " + std::string(command) + " is not built yet";
}

void answer(shell::Reply& reply, const CommandResult& result) {
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(result.error().message());
  }
}

void report_task_exception(std::string_view command, const char* what) {
  const std::string line =
      "command " + std::string(command) + " ended by an unexpected error: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quillmox::desktop::commands
