#include "platform/pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/child_environment.hpp"
#include "platform/child_reaping.hpp"
#include "platform/detail/child_state.hpp"
#include "platform/detail/spawner.hpp"
#include "platform/parent_death.hpp"

namespace quillmox::platform {

namespace detail {

// Signalled once by the master's release; every reader polls it beside its descriptor.
class ReleaseSignal {
 public:
  explicit ReleaseSignal(int fd) : fd_(fd) {}
  ReleaseSignal(const ReleaseSignal&) = delete;
  ReleaseSignal& operator=(const ReleaseSignal&) = delete;
  ~ReleaseSignal() { close(fd_); }
  int fd() const noexcept { return fd_; }
  void signal() noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace detail

namespace {

constexpr std::string_view default_search_path = "/bin:/usr/bin";
// After the release a reader still hands out what the terminal had buffered, but no more than
// this, so a background process that keeps writing cannot hold the reader open.
constexpr std::size_t drain_limit_after_release = 256 * 1024;

base::Error released_error() { return base::Error("the pseudo-terminal has been released"); }

void close_if_open(int& fd) noexcept {
  if (fd >= 0) close(fd);
  fd = -1;
}

base::Result<int> duplicate(int fd) {
  if (fd < 0) return base::fail(released_error());
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::fail_errno(errno);
  return copy;
}

// Opens the slave of `master` close-on-exec from birth; the path form covers old kernels.
base::Result<int> open_slave(int master) {
  const int peer = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (peer >= 0) return peer;
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return base::fail_errno(errno);
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return base::fail_errno(errno);
  return slave;
}

winsize to_winsize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  return ws;
}

// ---- child side of the spawn: between fork and exec only async-signal-safe calls ----

enum class SpawnStep : int {
  new_session,
  controlling_terminal,
  standard_streams,
  signals,
  working_directory,
  descriptors,
  exec,
};

struct SpawnFailure {
  int step;
  int error;
};

// Everything the child needs, built before the fork.
struct ChildPlan {
  int slave_fd;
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
  (void)!::write(plan.error_pipe, &failure, sizeof failure);
  _exit(127);
}

bool reset_ignored_signals() noexcept {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) continue;  // reserved by the C library
    if (current.sa_handler != SIG_IGN) continue;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    if (sigaction(sig, &default_action, nullptr) != 0) return false;
  }
  sigset_t empty;
  sigemptyset(&empty);
  return sigprocmask(SIG_SETMASK, &empty, nullptr) == 0;
}

bool mark_inherited_descriptors_cloexec(int fallback_limit) noexcept {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  for (int fd = 3; fd < fallback_limit; ++fd) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF) return false;
  }
  return true;
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  if (setsid() < 0) fail_in_child(plan, SpawnStep::new_session);
  if (ioctl(plan.slave_fd, TIOCSCTTY, 0) != 0) fail_in_child(plan, SpawnStep::controlling_terminal);
  for (int target = 0; target <= 2; ++target) {
    const int done =
        plan.slave_fd == target ? fcntl(target, F_SETFD, 0) : dup2(plan.slave_fd, target);
    if (done < 0) fail_in_child(plan, SpawnStep::standard_streams);
  }
  if (!reset_ignored_signals()) fail_in_child(plan, SpawnStep::signals);
  if (plan.cwd != nullptr && chdir(plan.cwd) != 0)
    fail_in_child(plan, SpawnStep::working_directory);
  if (!mark_inherited_descriptors_cloexec(plan.fallback_fd_limit)) {
    fail_in_child(plan, SpawnStep::descriptors);
  }
  arm_parent_death_signal_in_child(plan.parent);
  execve(plan.executable, plan.argv, plan.envp);
  if (errno == ENOEXEC) execve("/bin/sh", plan.shell_argv, plan.envp);
  fail_in_child(plan, SpawnStep::exec);
}

base::Error spawn_step_error(const SpawnFailure& failure, const PtyCommand& command) {
  base::Error os_error = base::Error::from_errno(failure.error);
  switch (static_cast<SpawnStep>(failure.step)) {
    case SpawnStep::new_session: return os_error.context("failed to start a new session");
    case SpawnStep::controlling_terminal:
      return os_error.context("failed to make the pseudo-terminal the controlling terminal");
    case SpawnStep::standard_streams:
      return os_error.context("failed to attach the standard streams");
    case SpawnStep::signals: return os_error.context("failed to reset signal handling");
    case SpawnStep::working_directory:
      return os_error.context("failed to change to the working directory " +
                              command.working_directory().value_or(""));
    case SpawnStep::descriptors:
      return os_error.context("failed to mark inherited descriptors close-on-exec");
    case SpawnStep::exec: break;
  }
  return os_error;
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

// Runs on the spawner thread: fork, then learn from the error pipe whether exec succeeded.
base::Result<pid_t> fork_child(const ChildPlan& base_plan, const PtyCommand& command) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail_errno(errno);
  ChildPlan plan = base_plan;
  plan.error_pipe = pipe_fds[1];
  // The adopted-zombie reaper keeps its hands off this child: only ChildState reaps it.
  OwnedChildSpawn ownership;
  const pid_t pid = fork();
  if (pid == 0) run_child(plan);
  const int fork_errno = errno;
  if (pid > 0) ownership.own(pid);
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return base::fail_errno(fork_errno);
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
  if (got != static_cast<ssize_t>(sizeof failure))
    return base::fail("the child failed before exec");
  return base::fail(spawn_step_error(failure, command));
}

}  // namespace

// ---- command ----

PtyCommand::PtyCommand(std::string program) : program_(std::move(program)) {}
PtyCommand& PtyCommand::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}
PtyCommand& PtyCommand::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}
PtyCommand& PtyCommand::cwd(std::string directory) {
  cwd_ = std::move(directory);
  return *this;
}
PtyCommand& PtyCommand::env(std::string name, std::string value) {
  edits_.push_back(Edit{std::move(name), std::move(value)});
  return *this;
}
PtyCommand& PtyCommand::env_remove(std::string name) {
  edits_.push_back(Edit{std::move(name), std::nullopt});
  return *this;
}
PtyCommand& PtyCommand::base_environment(Environment environment) {
  base_ = std::move(environment);
  return *this;
}

Environment PtyCommand::final_environment() const {
  Environment environment = base_ ? *base_ : Environment::of_current_process();
  for (const auto& edit : edits_) {
    if (edit.value) {
      environment.set(edit.name, *edit.value);
    } else {
      environment.remove(edit.name);
    }
  }
  strip_gui_bridge_variables(environment);
  return environment;
}

std::optional<std::string> find_executable(std::string_view program, std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search_path.find(':', start);
    std::string_view directory = search_path.substr(start, colon - start);
    std::string candidate = directory.empty() ? std::string(".") : std::string(directory);
    candidate.append("/").append(program);
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

// ---- child ----

pid_t PtyChild::pid() const noexcept { return state_->pid(); }
base::Status PtyChild::kill() const { return state_->kill(); }
base::Result<ExitStatus> PtyChild::wait() const { return state_->wait(); }
std::optional<ExitStatus> PtyChild::try_wait() const { return state_->try_wait(); }
base::Status ChildKiller::kill() const { return state_->kill(); }

// ---- reader ----

PtyReader::PtyReader(int fd, std::shared_ptr<detail::ReleaseSignal> released)
    : fd_(fd), released_(std::move(released)) {}
PtyReader::PtyReader(PtyReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      released_(std::move(other.released_)),
      drained_after_release_(other.drained_after_release_) {}
PtyReader& PtyReader::operator=(PtyReader&& other) noexcept {
  if (this != &other) {
    close_if_open(fd_);
    fd_ = std::exchange(other.fd_, -1);
    released_ = std::move(other.released_);
    drained_after_release_ = other.drained_after_release_;
  }
  return *this;
}
PtyReader::~PtyReader() { close_if_open(fd_); }

base::Result<PtyReader> PtyReader::try_clone() const {
  QM_TRY_ASSIGN(const int copy, duplicate(fd_));
  return PtyReader(copy, released_);
}

base::Result<std::size_t> PtyReader::read(std::span<char> buffer) {
  if (fd_ < 0) return base::fail(released_error());
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {released_->fd(), POLLIN, 0}};
    if (!drained_after_release_ && poll(&fds[1], 1, 0) > 0) drained_after_release_ = 0;
    const bool released = drained_after_release_.has_value();
    // Once released, only what is already there is handed out.
    const int ready = released ? poll(fds, 1, 0) : poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (released && *drained_after_release_ >= drain_limit_after_release) return 0;
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got >= 0) {
        if (released) *drained_after_release_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EIO) return 0;  // the last slave descriptor has closed
      return base::fail_errno(errno);
    }
    if (released || (fds[1].revents & POLLIN) != 0) return 0;
  }
}

// ---- writer ----

PtyWriter::PtyWriter(PtyWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
PtyWriter& PtyWriter::operator=(PtyWriter&& other) noexcept {
  if (this != &other) {
    close_if_open(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
PtyWriter::~PtyWriter() { close_if_open(fd_); }

base::Status PtyWriter::write_all(std::string_view bytes) {
  if (fd_ < 0) return base::fail(released_error());
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// ---- master ----

PtyMaster::PtyMaster(int fd, std::shared_ptr<detail::ReleaseSignal> released)
    : fd_(fd), released_(std::move(released)) {}
PtyMaster::PtyMaster(PtyMaster&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      writer_taken_(other.writer_taken_),
      released_(std::move(other.released_)) {}
PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    writer_taken_ = other.writer_taken_;
    released_ = std::move(other.released_);
  }
  return *this;
}
PtyMaster::~PtyMaster() { release(); }

void PtyMaster::release() noexcept {
  if (fd_ < 0) return;
  if (released_) released_->signal();
  close_if_open(fd_);
}

base::Status PtyMaster::resize(PtySize size) {
  if (fd_ < 0) return base::fail(released_error());
  const winsize ws = to_winsize(size);
  if (ioctl(fd_, TIOCSWINSZ, &ws) != 0) return base::fail_errno(errno);
  return {};
}

base::Result<PtyReader> PtyMaster::try_clone_reader() const {
  QM_TRY_ASSIGN(const int copy, duplicate(fd_));
  return PtyReader(copy, released_);
}

base::Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return base::fail("the input writer has already been taken");
  QM_TRY_ASSIGN(const int copy, duplicate(fd_));
  writer_taken_ = true;
  return PtyWriter(copy);
}

// ---- slave ----

PtySlave::PtySlave(PtySlave&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
PtySlave& PtySlave::operator=(PtySlave&& other) noexcept {
  if (this != &other) {
    close_if_open(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
PtySlave::~PtySlave() { close_if_open(fd_); }

base::Result<PtyChild> PtySlave::spawn(const PtyCommand& command) const {
  if (fd_ < 0) return base::fail(released_error());
  const Environment environment = command.final_environment();
  const auto search_path = environment.get("PATH").value_or(default_search_path);
  const auto executable = find_executable(command.program(), search_path);
  if (!executable) return base::fail_errno(ENOENT);

  std::vector<std::string> argv{command.program()};
  argv.insert(argv.end(), command.arguments().begin(), command.arguments().end());
  std::vector<std::string> shell_argv{"/bin/sh", *executable};
  shell_argv.insert(shell_argv.end(), command.arguments().begin(), command.arguments().end());
  const CStringArray argv_array(std::move(argv));
  const CStringArray shell_argv_array(std::move(shell_argv));
  const CStringArray envp_array(environment.to_strings());

  const ChildPlan plan{
      .slave_fd = fd_,
      .error_pipe = -1,
      .parent = getpid(),
      .executable = executable->c_str(),
      .argv = argv_array.data(),
      .shell_argv = shell_argv_array.data(),
      .envp = envp_array.data(),
      .cwd = command.working_directory() ? command.working_directory()->c_str() : nullptr,
      .fallback_fd_limit = fallback_descriptor_limit(),
  };
  QM_TRY_ASSIGN(const pid_t pid,
                detail::run_on_spawner_thread([&] { return fork_child(plan, command); }));
  return PtyChild(std::make_shared<detail::ChildState>(pid));
}

// ---- open ----

base::Result<PtyPair> open_pty(PtySize size) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return base::fail_errno(errno);
  // From here on the descriptors close themselves on every early return.
  PtyMaster master_side(master, nullptr);
  if (grantpt(master) != 0 || unlockpt(master) != 0) return base::fail_errno(errno);
  QM_TRY_ASSIGN(const int slave, open_slave(master));
  PtySlave slave_side(slave);

  termios modes{};
  if (tcgetattr(slave, &modes) != 0) return base::fail_errno(errno);
  modes.c_iflag |= IUTF8;
  if (tcsetattr(slave, TCSANOW, &modes) != 0) return base::fail_errno(errno);
  const winsize ws = to_winsize(size);
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return base::fail_errno(errno);

  const int release_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (release_fd < 0) return base::fail_errno(errno);
  master_side.released_ = std::make_shared<detail::ReleaseSignal>(release_fd);
  return PtyPair{std::move(master_side), std::move(slave_side)};
}

}  // namespace quillmox::platform
