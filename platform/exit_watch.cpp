/*
 * Checks on a child by pid: `exited` peeks at its state with WNOWAIT, and `wait_for` sleeps in
 * poll on the pidfd between two such peeks.
 */
#include "platform/exit_watch.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quillmox::platform {

ExitWatch::ExitWatch(pid_t pid)
    : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

bool ExitWatch::exited() const noexcept {
  siginfo_t info{};
  const int waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  // waitid also gives 0 when nothing has exited yet, leaving si_pid at 0 from the zeroed `info`;
  // ECHILD, as after a reap, counts as exited.
  return waited == 0 ? info.si_pid == pid_ : errno == ECHILD;
}

bool ExitWatch::wait_for(std::chrono::milliseconds most) const noexcept {
  if (exited()) return true;
  if (fd_.get() < 0) {
    std::this_thread::sleep_for(std::min(most, kTick));
    return exited();
  }
  pollfd pfd{fd_.get(), POLLIN, 0};
  const int ms = static_cast<int>(std::clamp<long long>(most.count(), 0, 1 << 30));
  while (::poll(&pfd, 1, ms) < 0 && errno == EINTR) {}
  return exited();
}

}  // namespace quillmox::platform
