#include "platform/detail/child_state.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/child_reaping.hpp"
#include "platform/process_table.hpp"
#include "platform/threads.hpp"

namespace quillmox::platform::detail {

ExitStatus exit_status_from_wait_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int signal_number = WTERMSIG(wait_status);
    const char* abbreviation = sigabbrev_np(signal_number);
    std::string name = abbreviation != nullptr ? std::string("SIG") + abbreviation : "unknown";
    return ExitStatus{static_cast<std::uint32_t>(128 + signal_number),
                      "signal " + std::to_string(signal_number) + " (" + name + ")"};
  }
  return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(wait_status)), std::nullopt};
}

ChildState::~ChildState() {
  std::lock_guard lock(mutex_);
  reap_if_ended_locked();
  if (status_) return;
  const pid_t pid = pid_;
  auto reaper = spawn_thread([pid] {
    int ignored = 0;
    while (waitpid(pid, &ignored, 0) == -1 && errno == EINTR) {}
    release_owned_child(pid);
  });
  // Without a thread to spare the child stays a zombie until this process ends.
  if (reaper) reaper->detach();
}

void ChildState::reap_if_ended_locked() {
  if (status_) return;
  int wait_status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid_, &wait_status, WNOHANG);
  } while (reaped == -1 && errno == EINTR);
  if (reaped == pid_) {
    status_ = exit_status_from_wait_status(wait_status);
    release_owned_child(pid_);
  }
}

base::Status ChildState::kill_tree() {
  std::lock_guard lock(mutex_);
  if (status_) return {};
  kill_process_tree(pid_);
  return kill_locked();
}

base::Status ChildState::kill() {
  std::lock_guard lock(mutex_);
  return kill_locked();
}

base::Status ChildState::kill_locked() {
  if (status_) return {};
  // The child leads its own session and group; its pipeline and background jobs go with it, the
  // jobs a shell puts in groups of their own included.
  if (::getsid(pid_) == pid_) kill_session(pid_);
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (errno == ESRCH && ::kill(pid_, SIGKILL) == 0) return {};
  if (errno == ESRCH) return {};
  return base::fail_errno(errno);
}

base::Status ChildState::hang_up() {
  std::lock_guard lock(mutex_);
  if (status_) return {};
  if (::kill(-pid_, SIGHUP) == 0) return {};
  if (errno == ESRCH && ::kill(pid_, SIGHUP) == 0) return {};
  if (errno == ESRCH) return {};
  return base::fail_errno(errno);
}

bool ChildState::has_ended() {
  std::lock_guard lock(mutex_);
  if (status_) return true;
  siginfo_t info{};
  int waited;
  do {
    waited = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (waited == -1 && errno == EINTR);
  // A failed look (the child reaped elsewhere) counts as ended.
  return waited == -1 || info.si_pid == pid_;
}

std::optional<ExitStatus> ChildState::try_wait() {
  std::lock_guard lock(mutex_);
  reap_if_ended_locked();
  return status_;
}

base::Result<ExitStatus> ChildState::wait(bool end_session) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (status_) return *status_;
    }
    // Wait without reaping, so the status is taken only under the lock below.
    siginfo_t info{};
    const int waited = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    const int wait_errno = errno;
    if (waited == -1 && wait_errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (status_) return *status_;  // another thread reaped it meanwhile
    if (waited == -1) return base::fail_errno(wait_errno);
    if (end_session && ::getsid(pid_) == pid_) kill_session(pid_);
    reap_if_ended_locked();
    if (status_) return *status_;
  }
}

}  // namespace quillmox::platform::detail
