#pragma once
// What every host does with a call once it is on the main thread.
#include <string_view>

#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::shell {

// Hands the call to the handler; an unknown name (or no handler) is rejected with
// "Command {} not found". An exception from a synchronous body follows the main-thread rule:
// one line on standard error, then the process ends with 101.
void deliver_call(const CallHandler& handler, PageCall& call);

// The line and exit of that rule.
[[noreturn]] void end_main_thread(std::string_view what);

}  // namespace quillmox::desktop::shell
