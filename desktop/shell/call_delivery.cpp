#include "desktop/shell/call_delivery.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

namespace quillmox::desktop::shell {

void end_main_thread(std::string_view what) {
  const std::string line = "main thread ended by an unexpected error: " + std::string(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(101);
}

void deliver_call(const CallHandler& handler, PageCall& call) {
  bool taken = false;
  try {
    taken = handler && handler(call);
  } catch (const std::exception& e) {
    end_main_thread(e.what());
  } catch (...) {
    end_main_thread("unknown exception");
  }
  if (!taken) call.reply.reject(command_not_found_text(call.name));
}

}  // namespace quillmox::desktop::shell
