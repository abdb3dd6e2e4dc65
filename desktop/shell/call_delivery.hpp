#pragma once
// What every host does with a call once it is on the main thread.
#include <optional>
#include <string>

#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::shell {

// Hands the call to the handler; an unknown name (or no handler) is rejected with
// "Command {} not found". An exception from a synchronous body is a panic on the main thread:
// reported through the panic hook (by default "main thread ended by an unexpected error: {}"),
// then the process ends with 101.
void deliver_call(const CallHandler& handler, PageCall& call);

// The default hook's line for that panic.
std::string main_thread_report_line(const std::optional<std::string>& text);

}  // namespace quillmox::desktop::shell
