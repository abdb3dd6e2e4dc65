// Plays a relay child under the watchdog: arms it, starts a child and an orphaned grandchild,
// prints "{child} {grandchild}\n" and then waits to be ended by the watchdog.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "platform/watchdog.hpp"

namespace {

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  quillmox::platform::watch_parent_process();
  // "idle": start no children. A watchdog that fires at once could otherwise end us between two
  // forks, and a child forked after its last walk would outlive the test holding our output.
  if (argc > 1 && std::string_view(argv[1]) == "idle") wait_forever();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 2;
  pid_t child = ::fork();
  if (child == 0) wait_forever();
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) wait_forever();
    // A lost pid fails the test that reads it.
    (void)!::write(pipe_fds[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  pid_t grandchild = 0;
  if (::read(pipe_fds[0], &grandchild, sizeof grandchild) != sizeof grandchild) return 2;
  ::waitpid(middle, nullptr, 0);
  std::printf("%d %d\n", static_cast<int>(child), static_cast<int>(grandchild));
  std::fflush(stdout);
  wait_forever();
}
