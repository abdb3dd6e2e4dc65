#include "entry/process_main.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "relay_child/session/launch.hpp"
#include "platform/panic.hpp"
#include "platform/self_command.hpp"
#include "platform/watchdog.hpp"

namespace quillmox::entry {
namespace {

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

std::string relay_session_error_line(const base::Error& error) {
  return "relay session error: " + error.full_text(": ") + "\n";
}

void process_main(const std::vector<std::string>& args, const ProcessServices& services) {
  // An exception that reaches std::terminate is reported as a panic, in both modes.
  platform::install_terminate_handler();
  // Writes to a closed socket or pipe fail with EPIPE instead of killing the process. Spawn
  // layers restore the default in their children, since the ignored disposition survives exec.
  ::signal(SIGPIPE, SIG_IGN);
  if (args.size() >= 2 && args[1] == kRelaySessionMarker) {
    // One allocator arena for all the child's threads: its tasks move between the runtime's
    // threads, so with an arena per thread the same rows and buffers spread over several
    // arenas, each keeping its own free memory and unreleasable top resident while the child
    // idles. Set before any thread starts; the child's CPU time per MB does not measurably change.
    ::mallopt(M_ARENA_MAX, 1);
    platform::watch_parent_process();
    std::vector<std::string> session_args(args.begin() + 2, args.end());
    base::Status outcome =
        relay_child::run_gui_bridge_session(session_args, services.run_relay_session);
    if (outcome) end_process(0);
    std::string line = relay_session_error_line(outcome.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    end_process(1);
  }
  // The desktop may restart itself: by the path it has now, which an update may replace. Without
  // it a restart fails with its own text.
  const auto rest = args.empty() ? args.end() : args.begin() + 1;
  (void)platform::record_self_command(std::vector<std::string>(rest, args.end()));
  services.run_desktop_app();
  end_process(1);  // the desktop application ends the process itself
}

}  // namespace quillmox::entry
