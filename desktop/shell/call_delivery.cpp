/*
 * Runs the handler on the calling thread and takes its false, or a missing handler, as an unknown
 * name; a handler that returned true owes the page its answer itself.
 */
#include "desktop/shell/call_delivery.hpp"

#include "platform/panic.hpp"

namespace quillmox::desktop::shell {

std::string main_thread_report_line(const std::optional<std::string>& text) {
  return "main thread ended by an unexpected error: " + text.value_or("unknown exception");
}

void deliver_call(const CallHandler& handler, PageCall& call) {
  bool taken = false;
  try {
    taken = handler && handler(call);
  } catch (...) {
    platform::report_current_panic(main_thread_report_line);
    platform::end_process_after_panic();
  }
  if (!taken) call.reply.reject(command_not_found_text(call.name));
}

}  // namespace quillmox::desktop::shell
