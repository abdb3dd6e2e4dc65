/*
 * Turns the outcome of a command body into a reply, and runs slow bodies as tasks on the runtime.
 * A spawned task awaits its body and passes the value or error to the same answering code that the
 * sync runners use; an exception goes to the panic report instead.
 */
#include "desktop/commands/command_runner.hpp"

#include "platform/panic.hpp"
#include "platform/runtime_tasks.hpp"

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

void report_task_exception(std::string_view command) {
  platform::report_current_panic([command](const std::optional<std::string>& text) {
    return "command " + std::string(command) +
           " ended by an unexpected error: " + text.value_or("unknown exception");
  });
}

namespace {

// Parameters are by value so that they live in the coroutine frame, since the caller may return
// before the task ends.
boost::asio::awaitable<void> answer_task(std::string command, shell::Reply reply,
                                         AsyncCommandResult task) {
  try {
    CommandResult result = co_await std::move(task);
    answer(reply, result);
  } catch (...) {
    report_task_exception(command);
  }
}

}  // namespace

void answer_from_task(platform::Runtime& runtime, std::string command, shell::Reply reply,
                      AsyncCommandResult task) {
  runtime.spawn(answer_task(std::move(command), std::move(reply), std::move(task)));
}

}  // namespace quillmox::desktop::commands
