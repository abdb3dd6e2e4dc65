#include "platform/detail/child_launch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/child_reaping.hpp"
#include "platform/detail/child_state.hpp"
#include "platform/detail/spawner.hpp"
#include "platform/parent_death.hpp"

namespace quillmox::platform::detail {
namespace {

// ---- child side: between the start and exec only async-signal-safe calls, touching nothing
// of the parent's memory but the plan and the child's stack ----

enum class SpawnStep : int {
  kNewSession,
  kControllingTerminal,
  kStandardStreams,
  kSignals,
  kWorkingDirectory,
  kDescriptors,
  kExec,
};

struct SpawnFailure {
  int step;
  int error;
};

// Everything the child needs, built before it starts.
struct ChildPlan {
  ChildLaunch launch;
  int error_pipe;
  pid_t parent;
  const char* executable;
  char* const* argv;
  char* const* shell_argv;  // for ENOEXEC: /bin/sh runs the file as a script
  char* const* envp;
  const char* cwd;  // null: inherit
  int fallback_fd_limit;
};

[[noreturn]] void fail_in_child(const ChildPlan& plan, SpawnStep step) noexcept {
  const SpawnFailure failure{static_cast<int>(step), errno};
  // A parent that cannot hear why still sees exit 127.
  (void)!::write(plan.error_pipe, &failure, sizeof failure);
  _exit(127);
}

// Every signal this process ignores or handles goes back to its default: ignored ones would
// stay ignored in the new program, and a handler must never run in the child, which shares the
// parent's memory until it execs.
bool reset_signals() noexcept {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) continue;  // reserved by the C library
    if (current.sa_handler == SIG_DFL) continue;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    if (sigaction(sig, &default_action, nullptr) != 0) return false;
  }
  sigset_t empty;
  sigemptyset(&empty);
  return sigprocmask(SIG_SETMASK, &empty, nullptr) == 0;
}

// dup2 onto 0, 1 and 2. A source that is itself one of them (this process had closed it) is
// first moved above 2, so that no dup2 overwrites a source still needed.
bool attach_standard_streams(const ChildLaunch& launch) noexcept {
  int sources[3];
  for (int target = 0; target <= 2; ++target) {
    sources[target] = launch.streams[target];
    if (sources[target] <= 2) sources[target] = fcntl(sources[target], F_DUPFD_CLOEXEC, 3);
    if (sources[target] < 0) return false;
  }
  for (int target = 0; target <= 2; ++target) {
    if (dup2(sources[target], target) < 0) return false;
  }
  return true;
}

bool mark_inherited_descriptors_cloexec(int fallback_limit) noexcept {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  for (int fd = 3; fd < fallback_limit; ++fd) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF) return false;
  }
  return true;
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  const ChildLaunch& launch = plan.launch;
  if (launch.new_session && setsid() < 0) fail_in_child(plan, SpawnStep::kNewSession);
  if (launch.controlling_terminal >= 0 && ioctl(launch.controlling_terminal, TIOCSCTTY, 0) != 0) {
    fail_in_child(plan, SpawnStep::kControllingTerminal);
  }
  if (!attach_standard_streams(launch)) fail_in_child(plan, SpawnStep::kStandardStreams);
  if (!reset_signals()) fail_in_child(plan, SpawnStep::kSignals);
  if (plan.cwd != nullptr && chdir(plan.cwd) != 0) {
    fail_in_child(plan, SpawnStep::kWorkingDirectory);
  }
  if (!mark_inherited_descriptors_cloexec(plan.fallback_fd_limit)) {
    fail_in_child(plan, SpawnStep::kDescriptors);
  }
  if (launch.die_with_parent) {
    arm_parent_death_signal_in_child(plan.parent, launch.parent_death_signal);
  }
  execve(plan.executable, plan.argv, plan.envp);
  if (errno == ENOEXEC) execve("/bin/sh", plan.shell_argv, plan.envp);
  fail_in_child(plan, SpawnStep::kExec);
}

// The child borrows the parent's memory and this stack until it execs (or fails and exits),
// while the parent waits: no page tables are copied and no page is written twice, which on a
// large, many-threaded parent costs far more than the child's own start. Children are only ever
// made on the one spawner thread, one at a time, so one stack serves them all.
alignas(64) char child_stack[64 * 1024];

int child_entry(void* plan) { run_child(*static_cast<const ChildPlan*>(plan)); }

// Signals stay blocked from before the child exists until it has reset every handler, so none
// runs in the child on the parent's memory.
pid_t start_child(ChildPlan& plan) noexcept {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      clone(child_entry, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = clone_errno;
  return pid;
}

// ---- parent side ----

ChildError start_error(base::Error error) {
  const int os_code = error.os_code();
  return ChildError{ChildErrorKind::kStartFailed, os_code, std::move(error)};
}

ChildError program_error(int os_code) {
  const auto kind =
      os_code == ENOENT ? ChildErrorKind::kProgramNotFound : ChildErrorKind::kStartFailed;
  return ChildError{kind, os_code, base::Error::from_errno(os_code)};
}

ChildError spawn_step_error(const SpawnFailure& failure, const ChildCommand& command) {
  const int os_code = failure.error;
  base::Error os_error = base::Error::from_errno(os_code);
  const auto failed = [&](const std::string& text) {
    return ChildError{ChildErrorKind::kStartFailed, os_code, os_error.context(text)};
  };
  switch (static_cast<SpawnStep>(failure.step)) {
    case SpawnStep::kNewSession: return failed("failed to start a new session");
    case SpawnStep::kControllingTerminal:
      return failed("failed to make the pseudo-terminal the controlling terminal");
    case SpawnStep::kStandardStreams: return failed("failed to attach the standard streams");
    case SpawnStep::kSignals: return failed("failed to reset signal handling");
    case SpawnStep::kWorkingDirectory:
      return failed("failed to change to the working directory " +
                    command.working_directory().value_or(""));
    case SpawnStep::kDescriptors:
      return failed("failed to mark inherited descriptors close-on-exec");
    case SpawnStep::kExec: break;
  }
  return program_error(os_code);
}

// Owned C strings and the null-terminated pointer array over them.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& item : items_) pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
  }
  char* const* data() const noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

int fallback_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// What the spawner thread hands back: the pid, or the failed step.
using ForkOutcome = ChildResult<pid_t>;

// Runs on the spawner thread: start the child, then learn from the error pipe whether exec
// succeeded.
ForkOutcome fork_child(const ChildPlan& base_plan, const ChildCommand& command) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return tl::unexpected(start_error(
        base::Error::from_errno(errno).context("failed to create the child's error pipe")));
  }
  ChildPlan plan = base_plan;
  plan.error_pipe = pipe_fds[1];
  // The adopted-zombie reaper keeps its hands off this child: only ChildState reaps it.
  OwnedChildSpawn ownership;
  const pid_t pid = start_child(plan);
  const int fork_errno = errno;
  if (pid > 0) ownership.own(pid);
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return tl::unexpected(
        start_error(base::Error::from_errno(fork_errno).context("failed to fork")));
  }
  SpawnFailure failure{};
  ssize_t got;
  do {
    got = read(pipe_fds[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(pipe_fds[0]);
  if (got == 0) return pid;  // the pipe closed on exec
  int ignored = 0;
  while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
  release_owned_child(pid);
  if (got != static_cast<ssize_t>(sizeof failure)) {
    return tl::unexpected(start_error(base::Error("the child failed before exec")));
  }
  return tl::unexpected(spawn_step_error(failure, command));
}

}  // namespace

ChildResult<PtyChild> launch_child(const ChildCommand& command, const ChildLaunch& launch) {
  const Environment environment = command.final_environment();
  const auto search_path = environment.get("PATH").value_or(kDefaultSearchPath);
  auto executable = resolve_program(command.program(), search_path);
  if (!executable) return tl::unexpected(program_error(executable.error().os_code()));

  std::vector<std::string> argv{command.shown_name()};
  argv.insert(argv.end(), command.arguments().begin(), command.arguments().end());
  std::vector<std::string> shell_argv{"/bin/sh", *executable};
  shell_argv.insert(shell_argv.end(), command.arguments().begin(), command.arguments().end());
  const CStringArray argv_array(std::move(argv));
  const CStringArray shell_argv_array(std::move(shell_argv));
  const CStringArray envp_array(environment.to_strings());

  const ChildPlan plan{
      .launch = launch,
      .error_pipe = -1,
      .parent = getpid(),
      .executable = executable->c_str(),
      .argv = argv_array.data(),
      .shell_argv = shell_argv_array.data(),
      .envp = envp_array.data(),
      .cwd = command.working_directory() ? command.working_directory()->c_str() : nullptr,
      .fallback_fd_limit = fallback_descriptor_limit(),
  };
  ForkOutcome outcome = tl::unexpected(start_error(base::Error("spawner thread not run")));
  const auto forked = run_on_spawner_thread([&] { outcome = fork_child(plan, command); });
  if (!forked) return tl::unexpected(start_error(forked.error()));
  if (!outcome) return tl::unexpected(std::move(outcome).error());
  return PtyChild(std::make_shared<ChildState>(*outcome));
}

}  // namespace quillmox::platform::detail
