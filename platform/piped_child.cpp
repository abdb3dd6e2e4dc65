#include "platform/piped_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/detail/child_launch.hpp"
#include "platform/exit_watch.hpp"

namespace quillmox::platform {
namespace {

using Clock = std::chrono::steady_clock;

// write(2) with SIGPIPE blocked on this thread; a SIGPIPE the write raised is taken back, so a
// reader that has gone shows as EPIPE whatever this process does with the signal.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) noexcept {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int write_errno = errno;
  if (written < 0 && write_errno == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = write_errno;
  return written;
}

ChildError start_failure(std::string step, int os_code) {
  return ChildError{ChildErrorKind::kStartFailed, os_code,
                    base::Error::from_errno(os_code).context(std::move(step))};
}

ChildError run_failure(std::string step, int os_code) {
  return ChildError{ChildErrorKind::kRunFailed, os_code,
                    base::Error::from_errno(os_code).context(std::move(step))};
}

}  // namespace

// ---- pipe ends ----

base::Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  if (fd_.get() < 0) return base::fail("the pipe has been closed");
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::fail_errno(errno);
  }
}

base::Status PipeWriter::write_all(std::string_view bytes) {
  if (fd_.get() < 0) return base::fail("the pipe has been closed");
  while (!bytes.empty()) {
    const ssize_t written = write_without_sigpipe(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) return base::fail_errno(errno);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The descriptors of one spawn: the child's side of each stream and the parent's pipe ends.
// Everything is close-on-exec from birth; the child's sides close once the child has them.
class PipeEnds {
 public:
  // Prepares stream `target` (0, 1, 2); for a pipe, keeps the parent's end.
  ChildResult<void> prepare(int target, ChildStream stream) {
    if (stream == ChildStream::kNullDevice) {
      child_sides_[target].reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (child_sides_[target].get() < 0) {
        return tl::unexpected(start_failure("failed to open /dev/null", errno));
      }
      return {};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return tl::unexpected(start_failure("failed to create a pipe", errno));
    }
    const bool child_reads = target == 0;
    child_sides_[target].reset(child_reads ? fds[0] : fds[1]);
    parent_ends_[target].reset(child_reads ? fds[1] : fds[0]);
    return {};
  }

  detail::ChildLaunch launch(const PipedOptions& options) const {
    return detail::ChildLaunch{
        .streams = {child_sides_[0].get(), child_sides_[1].get(), child_sides_[2].get()},
        .controlling_terminal = -1,
        .new_session = options.new_session,
        .die_with_parent = options.die_with_parent,
        .parent_death_signal = options.parent_death_signal,
    };
  }

  // After the spawn: only the child keeps its sides; the parent's ends become owned objects.
  PipedChild hand_out(PtyChild child) {
    for (auto& fd : child_sides_) fd.reset();
    PipedChild piped{std::move(child), std::nullopt, std::nullopt, std::nullopt};
    if (parent_ends_[0].get() >= 0) piped.input = PipeWriter(std::move(parent_ends_[0]));
    if (parent_ends_[1].get() >= 0) piped.output = PipeReader(std::move(parent_ends_[1]));
    if (parent_ends_[2].get() >= 0) piped.errors = PipeReader(std::move(parent_ends_[2]));
    return piped;
  }

 private:
  std::array<detail::UniqueFd, 3> child_sides_;
  std::array<detail::UniqueFd, 3> parent_ends_;
};

ChildResult<PipedChild> spawn_piped(const ChildCommand& command, const PipedOptions& options) {
  PipeEnds ends;
  const ChildStream streams[3] = {options.input, options.output, options.errors};
  for (int target = 0; target <= 2; ++target) {
    auto prepared = ends.prepare(target, streams[target]);
    if (!prepared) return tl::unexpected(std::move(prepared).error());
  }
  auto child = detail::launch_child(command, ends.launch(options));
  if (!child) return tl::unexpected(std::move(child).error());
  return ends.hand_out(std::move(*child));
}

// ---- capture run ----

namespace {

// One output stream being drained: kept up to its cap, the rest read and dropped.
struct Drain {
  PipeReader* pipe;
  std::string* kept;
  bool* truncated;
  std::optional<std::size_t> cap;

  bool open() const noexcept { return pipe != nullptr && pipe->native_handle() >= 0; }

  // Reads once; the end of the stream closes it.
  ChildResult<void> read_once() {
    std::array<char, 65536> buffer;
    auto got = pipe->read(buffer);
    if (!got) {
      pipe->close();
      return tl::unexpected(
          run_failure("failed to read the child's output", got.error().os_code()));
    }
    if (*got == 0) {
      pipe->close();
      return {};
    }
    const std::size_t room = cap ? *cap - std::min(*cap, kept->size()) : *got;
    const std::size_t keep = std::min(room, *got);
    kept->append(buffer.data(), keep);
    if (keep < *got) *truncated = true;
    return {};
  }
};

// The input bytes still to be written; the pipe is closed once they are all out.
struct Feed {
  PipeWriter* pipe;
  std::string_view rest;
  int* error;

  bool open() const noexcept { return pipe != nullptr && pipe->native_handle() >= 0; }

  void write_once() {
    const ssize_t written = write_without_sigpipe(pipe->native_handle(), rest.data(), rest.size());
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (written < 0) {
      give_up(errno);  // the child stopped reading: the rest cannot be delivered
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
    if (rest.empty()) pipe->close();
  }

  // The caller learns that the child did not get all of its input.
  void give_up(int os_code) {
    if (!rest.empty()) *error = os_code;
    pipe->close();
  }
};

int poll_timeout_ms(std::optional<Clock::time_point> until, bool ticking) {
  long long ms = -1;
  if (until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
    ms = std::max<long long>(0, left.count());
  }
  if (ticking && (ms < 0 || ms > ExitWatch::kTick.count())) ms = ExitWatch::kTick.count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The descriptors of the capture loop and what it has seen.
class CaptureLoop {
 public:
  CaptureLoop(PipedChild& piped, const CaptureOptions& options, CapturedRun& run)
      : piped_(piped),
        options_(options),
        run_(run),
        drains_{{piped.output ? &*piped.output : nullptr, &run.output, &run.output_truncated,
                 options.output_cap},
                {piped.errors ? &*piped.errors : nullptr, &run.errors, &run.errors_truncated,
                 options.errors_cap}},
        feed_{piped.input ? &*piped.input : nullptr,
              options.input ? std::string_view(*options.input) : std::string_view(),
              &run.input_error},
        watch_(piped.child.pid()) {
    if (feed_.open() && feed_.rest.empty()) feed_.pipe->close();
    if (feed_.open()) ::fcntl(feed_.pipe->native_handle(), F_SETFL, O_NONBLOCK);
    if (options.timeout) deadline_ = Clock::now() + *options.timeout;
  }

  // Returns when the child has exited and both streams have ended, when the read after the
  // exit runs out, or when the deadline passes.
  ChildResult<void> run() {
    for (;;) {
      if (finished()) return {};
      const auto until = earliest(deadline_, drain_deadline_);
      if (until && Clock::now() >= *until) return stop_at_limit();
      QM_TRY(poll_once(poll_timeout_ms(until, ticking())));
    }
  }

 private:
  // Passes of the last look at the pipes once a limit is reached: enough for what the pipe
  // buffers hold, and bounded while a grandchild keeps writing.
  static constexpr int kLastLookPasses = 64;

  bool finished() const noexcept { return exited_ && !drains_[0].open() && !drains_[1].open(); }
  bool ticking() const noexcept { return !exited_ && watch_.fd() < 0; }

  // At a limit: an exit that has happened counts before the limit, and what the pipes already
  // hold is still taken.
  ChildResult<void> stop_at_limit() {
    note_exit_if_any();
    for (int pass = 0; pass < kLastLookPasses && !finished(); ++pass) {
      QM_TRY_ASSIGN(const bool any, poll_once(0));
      if (!any) break;
    }
    if (finished()) return {};
    if (deadline_ && Clock::now() >= *deadline_) {
      run_.timed_out = true;
      run_.exited_before_timeout = exited_;
      (void)piped_.child.kill();  // the child's group: grandchildren that hold the pipes too
    } else {
      run_.drain_cut_short = true;
    }
    return {};
  }

  void note_exit_if_any() {
    if (exited_ || !watch_.exited()) return;
    exited_ = true;
    drain_deadline_ = Clock::now() + options_.drain_after_exit;
    if (feed_.open()) feed_.give_up(EPIPE);  // nobody is left to read the rest of the input
  }

  // One poll and the work it found; true when anything was ready.
  ChildResult<bool> poll_once(int timeout_ms) {
    constexpr std::size_t kNone = 4;
    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    const auto add = [&](int fd, short events) {
      fds[count] = pollfd{fd, events, 0};
      return count++;
    };
    std::size_t drain_slot[2] = {kNone, kNone};
    for (int i = 0; i < 2; ++i) {
      if (drains_[i].open()) drain_slot[i] = add(drains_[i].pipe->native_handle(), POLLIN);
    }
    const std::size_t feed_slot = feed_.open() ? add(feed_.pipe->native_handle(), POLLOUT) : kNone;
    const std::size_t exit_slot = !exited_ && watch_.fd() >= 0 ? add(watch_.fd(), POLLIN) : kNone;

    int ready;
    do {
      ready = ::poll(fds.data(), count, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      return tl::unexpected(run_failure("failed to wait for the child's output", errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (drain_slot[i] != kNone && fds[drain_slot[i]].revents != 0) QM_TRY(drains_[i].read_once());
    }
    if (feed_slot != kNone && fds[feed_slot].revents != 0) feed_.write_once();
    if (ticking() || (exit_slot != kNone && fds[exit_slot].revents != 0)) note_exit_if_any();
    return ready > 0;
  }

  PipedChild& piped_;
  const CaptureOptions& options_;
  CapturedRun& run_;
  Drain drains_[2];
  Feed feed_;
  const ExitWatch watch_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> drain_deadline_;
  bool exited_ = false;
};

}  // namespace

ChildResult<CapturedRun> run_captured(const ChildCommand& command, const CaptureOptions& options) {
  PipedOptions piped_options;
  piped_options.input = options.input ? ChildStream::kPipe : ChildStream::kNullDevice;
  piped_options.new_session = options.new_session;
  auto piped = spawn_piped(command, piped_options);
  if (!piped) return tl::unexpected(std::move(piped).error());

  CapturedRun run;
  auto drained = CaptureLoop(*piped, options, run).run();
  piped->input.reset();
  piped->output.reset();
  piped->errors.reset();
  if (!drained) {
    // The drain's failure is the one returned; the child is only made to end and reaped.
    (void)piped->child.kill();
    (void)piped->child.wait();
    return tl::unexpected(std::move(drained).error());
  }
  auto status = piped->child.wait();
  if (!status) {
    return tl::unexpected(
        ChildError{ChildErrorKind::kRunFailed, status.error().os_code(),
                   std::move(status).error().context("failed to wait for the child")});
  }
  run.status = std::move(*status);
  return run;
}

}  // namespace quillmox::platform
