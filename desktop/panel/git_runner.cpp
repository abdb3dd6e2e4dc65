#include "desktop/panel/git_runner.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/io_error/io_error.hpp"
#include "platform/detail/unique_fd.hpp"
#include "platform/exit_watch.hpp"
#include "platform/threads.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::desktop::panel {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int os_code) {
  return io_error_to_string(base::Error::from_errno(os_code));
}

tl::unexpected<std::string> failure(std::string_view text) {
  return tl::unexpected(std::string(text));
}

std::string start_failure_text(const platform::ChildError& error) {
  if (error.kind == platform::ChildErrorKind::kProgramNotFound) {
    return std::string(kGitNotInstalledText);
  }
  return error.os_code != 0 ? system_text(error.os_code) : io_error_to_string(error.error);
}

// Wakes both readers at once: an eventfd stays readable once written.
class ReaderStop {
 public:
  ReaderStop() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  bool usable() const noexcept { return fd_.get() >= 0; }
  int fd() const noexcept { return fd_.get(); }
  void signal() const noexcept {
    const std::uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
  }

 private:
  platform::detail::UniqueFd fd_;
};

// One stream's reader thread. The future is broken when the thread ended without a result.
struct Reader {
  std::thread thread;
  std::future<PanelResult<CappedRead>> result;

  void join() {
    if (thread.joinable()) thread.join();
  }
};

PanelResult<Reader> start_reader(platform::PipeReader pipe, std::shared_ptr<ReaderStop> stop) {
  auto promise = std::make_shared<std::promise<PanelResult<CappedRead>>>();
  Reader reader;
  reader.result = promise->get_future();
  auto pipe_slot = std::make_shared<platform::PipeReader>(std::move(pipe));
  auto thread = platform::spawn_thread([promise, pipe_slot, stop] {
    promise->set_value(read_pipe_capped(std::move(*pipe_slot), stop->fd()));
  });
  if (!thread) return tl::unexpected(io_error_to_string(thread.error()));
  reader.thread = std::move(*thread);
  return reader;
}

// The outcome of one reader once it has ended; none while it has not by the deadline.
std::optional<PanelResult<CappedRead>> collect(Reader& reader, Clock::time_point deadline,
                                               std::string_view abnormal_text) {
  if (reader.result.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  reader.join();
  try {
    return reader.result.get();
  } catch (const std::future_error&) {
    return failure(abnormal_text);
  }
}

// One git child with its two readers, from the start to the last join.
class GitRun {
 public:
  GitRun(platform::PtyChild child, std::shared_ptr<ReaderStop> stop)
      : child_(std::move(child)), stop_(std::move(stop)), watch_(child_.pid()) {}
  GitRun(const GitRun&) = delete;
  GitRun& operator=(const GitRun&) = delete;

  // Nothing left running: the readers are joined and the child reaped whatever happened.
  ~GitRun() {
    stop_readers();
    (void)child_.kill();
    (void)child_.wait();
  }

  PanelResult<void> start_readers(platform::PipedChild& piped) {
    QM_TRY_ASSIGN(readers_[0], start_reader(std::move(*piped.output), stop_));
    QM_TRY_ASSIGN(readers_[1], start_reader(std::move(*piped.errors), stop_));
    return {};
  }

  PanelResult<GitRunOutput> finish(Clock::time_point deadline) {
    // The exit is looked at before the deadline, so an exited git is never timed out.
    while (!watch_.exited()) {
      const auto now = Clock::now();
      if (now >= deadline) return timed_out();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      (void)watch_.wait_for(std::min(left, platform::ExitWatch::tick));
    }
    // git is not reaped before its readers end: a grandchild still holding a pipe is then
    // killed through git's group, whose id cannot have been given to another process.
    auto output = collect(readers_[0], deadline, kGitStdoutReaderFailedText);
    if (!output) return timed_out();
    if (!*output) return tl::unexpected(std::move(*output).error());
    auto errors = collect(readers_[1], deadline, kGitStderrReaderFailedText);
    if (!errors) return timed_out();
    if (!*errors) return tl::unexpected(std::move(*errors).error());
    auto status = child_.wait();
    if (!status) return tl::unexpected(io_error_to_string(status.error()));
    if ((*output)->truncated || (*errors)->truncated) return failure(kGitOutputExceededText);
    return GitRunOutput{std::move((*output)->bytes), std::move((*errors)->bytes),
                        static_cast<std::int32_t>(status->code)};
  }

 private:
  // The whole group goes, grandchildren holding the pipes included; then the readers stop.
  tl::unexpected<std::string> timed_out() {
    (void)child_.kill();
    (void)child_.wait();
    stop_readers();
    return failure(kGitTimedOutText);
  }

  void stop_readers() {
    stop_->signal();
    for (Reader& reader : readers_) reader.join();
  }

  platform::PtyChild child_;
  std::shared_ptr<ReaderStop> stop_;
  const platform::ExitWatch watch_;
  std::array<Reader, 2> readers_;
};

platform::ChildCommand git_command(const GitSetup& setup, const std::string& project_dir,
                                   const std::vector<std::string>& args) {
  platform::ChildCommand command("git");
  command.args(args).cwd(project_dir);
  if (setup.environment) command.base_environment(*setup.environment);
  command.env("GIT_TERMINAL_PROMPT", "0").env("GCM_INTERACTIVE", "Never");
  // The panel's background reads must not hold the index lock that the user's or an agent's own
  // git needs at the same moment ("index.lock: File exists").
  command.env("GIT_OPTIONAL_LOCKS", "0");
  return command;
}

}  // namespace

PanelResult<CappedRead> read_pipe_capped(platform::PipeReader pipe, int wake_fd) {
  CappedRead kept;
  std::array<char, kGitReadChunk> chunk;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{pipe.native_handle(), POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(system_text(errno));
    }
    if (fds[0].revents == 0) {
      kept.stopped = true;
      return kept;
    }
    auto got = pipe.read(chunk);
    if (!got) {
      if (got.error().os_code() == EPIPE) return kept;
      return tl::unexpected(io_error_to_string(got.error()));
    }
    if (*got == 0) return kept;
    const std::size_t room = kGitOutputCap - std::min(kGitOutputCap, kept.bytes.size());
    const std::size_t keep = std::min(room, *got);
    kept.bytes.append(chunk.data(), keep);
    if (keep < *got) kept.truncated = true;
  }
}

std::string git_output_text(std::string_view bytes) {
  std::string text = base::utf8_lossy(bytes);
  if (text.size() <= kGitOutputCap) return text;
  std::size_t end = kGitOutputCap;
  // Back to the start of the character that would cross the cap.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

PanelResult<GitRunOutput> run_git(const GitSetup& setup, const std::string& project_dir,
                                  const std::vector<std::string>& args,
                                  std::uint64_t timeout_seconds) {
  auto stop = std::make_shared<ReaderStop>();
  if (!stop->usable()) return tl::unexpected(system_text(errno));
  platform::PipedOptions options;  // stdin on the null device, its own session, no tty
  auto piped = platform::spawn_piped(git_command(setup, project_dir, args), options);
  if (!piped) return tl::unexpected(start_failure_text(piped.error()));
  GitRun run(piped->child, stop);
  if (!piped->output) return failure(kGitStdoutUnavailableText);
  if (!piped->errors) return failure(kGitStderrUnavailableText);
  QM_TRY(run.start_readers(*piped));
  const auto seconds = std::min<std::uint64_t>(timeout_seconds, 100ULL * 365 * 24 * 3600);
  return run.finish(Clock::now() + std::chrono::seconds(seconds));
}

PanelResult<std::string> run_git_checked(const GitSetup& setup, const std::string& project_dir,
                                         const std::vector<std::string>& args) {
  QM_TRY_ASSIGN(const GitRunOutput run, run_git(setup, project_dir, args, kGitTimeoutSeconds));
  if (run.exit_code != 0) return tl::unexpected(git_output_text(run.errors));
  return git_output_text(run.output);
}

PanelResult<std::string> resolve_git_project_dir(std::string_view project) {
  auto canonical = workspace::canonical_path(project);
  if (!canonical) return tl::unexpected(system_text(canonical.error().value()));
  struct stat info {};
  if (::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return failure(kNotADirectoryText);
  }
  return std::move(*canonical);
}

std::string git_error_text(const GitRunOutput& run) {
  return std::string(base::trim_white_space(git_output_text(run.errors)));
}

std::string git_trimmed_output(const GitRunOutput& run) {
  return std::string(base::trim_white_space(git_output_text(run.output)));
}

PanelResult<GitRunOutput> run_git_expect_success(const GitSetup& setup,
                                                 const std::string& project_dir,
                                                 const std::vector<std::string>& args) {
  QM_TRY_ASSIGN(GitRunOutput run, run_git(setup, project_dir, args, kGitTimeoutSeconds));
  if (run.exit_code != 0) return tl::unexpected(git_error_text(run));
  return run;
}

PanelResult<void> run_git_check(const GitSetup& setup, const std::string& project_dir,
                                const std::vector<std::string>& args, std::string_view refusal) {
  QM_TRY_ASSIGN(const GitRunOutput run, run_git(setup, project_dir, args, kGitTimeoutSeconds));
  if (run.exit_code != 0) return failure(refusal);
  return {};
}

}  // namespace quillmox::desktop::panel
