#pragma once
// Child processes on pipes, beside the pseudo-terminal spawn and under its rules (one spawner
// thread, close-on-exec descriptors, one reaping point, the same child handle).
//
// Two forms:
// - `spawn_piped`: a long-lived child whose pipe ends the caller keeps (the relay child: its
//   input written by the session table, its output read by a pump).
// - `run_captured`: a short-lived program run to its end, both output streams drained in one
//   poll() loop with per-stream caps, optional input bytes written in the same loop, an optional
//   time-out that kills the whole process group, and a bounded read of the rest after the exit,
//   so that a grandchild holding the pipes cannot hang the caller.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/child_command.hpp"
#include "platform/child_process.hpp"
#include "platform/detail/unique_fd.hpp"

namespace quillmox::platform {

// The read end of a child's output or error pipe.
class PipeReader {
 public:
  // Blocks for output; 0 bytes means the end (every writer has closed). EINTR is retried.
  base::Result<std::size_t> read(std::span<char> buffer);
  // For poll(); the reader keeps owning it.
  int native_handle() const noexcept { return fd_.get(); }
  void close() noexcept { fd_.reset(); }

 private:
  friend class PipeEnds;
  explicit PipeReader(detail::UniqueFd fd) : fd_(std::move(fd)) {}
  detail::UniqueFd fd_;
};

// The write end of a child's input pipe; dropping it gives the child the end of its input.
class PipeWriter {
 public:
  // Writes every byte (partial writes and EINTR are continued). A reader that has gone fails
  // with EPIPE, never with the signal.
  base::Status write_all(std::string_view bytes);
  base::Status flush() { return {}; }
  int native_handle() const noexcept { return fd_.get(); }
  void close() noexcept { fd_.reset(); }

 private:
  friend class PipeEnds;
  explicit PipeWriter(detail::UniqueFd fd) : fd_(std::move(fd)) {}
  detail::UniqueFd fd_;
};

// Where a standard stream of the child goes.
enum class ChildStream {
  kNullDevice,
  kPipe,
};

struct PipedOptions {
  ChildStream input = ChildStream::kNullDevice;
  ChildStream output = ChildStream::kPipe;
  ChildStream errors = ChildStream::kPipe;
  // The child leads a session of its own: no controlling terminal (nothing can prompt on ours),
  // and `kill` ends its whole process group.
  bool new_session = true;
  // A signal to the child when this process ends (the relay child); tools and git need none.
  bool die_with_parent = false;
  // SIGKILL, or SIGHUP for a child that hangs up what it runs before it ends (the relay child).
  int parent_death_signal = SIGKILL;
};

// A started child and the parent's ends of the pipes asked for; each is absent for a stream on
// the null device.
struct PipedChild {
  PtyChild child;
  std::optional<PipeWriter> input;
  std::optional<PipeReader> output;
  std::optional<PipeReader> errors;
};

// Starts `command` with its standard streams as `options` says. The program is searched on the
// child's PATH before the fork; a missing one fails with `kProgramNotFound`.
ChildResult<PipedChild> spawn_piped(const ChildCommand& command, const PipedOptions& options = {});

struct CaptureOptions {
  // Absent: standard input is the null device. Present: these bytes are written to a pipe in
  // the loop that drains the output, then the pipe is closed.
  std::optional<std::string> input;
  // The bytes kept of each stream; the rest is read and dropped, so the child never stalls.
  std::optional<std::size_t> output_cap;
  std::optional<std::size_t> errors_cap;
  // When the child and its pipes have not ended by then, its process group is killed.
  std::optional<std::chrono::milliseconds> timeout;
  // After the child has exited, what is still coming on the pipes is read this long at most;
  // then our ends are closed (a grandchild may hold the other ends).
  std::chrono::milliseconds drain_after_exit = std::chrono::seconds(2);
  bool new_session = true;
};

struct CapturedRun {
  ExitStatus status;
  std::string output;
  std::string errors;
  bool output_truncated = false;  // more than `output_cap` bytes came
  bool errors_truncated = false;
  // The time-out passed before the child and its pipes ended: the group was killed.
  bool timed_out = false;
  // With `timed_out`: the child itself had exited, and only what it left running held the pipes.
  bool exited_before_timeout = false;
  // The child had exited, but its pipes were still open when `drain_after_exit` ran out.
  bool drain_cut_short = false;
  // Not all of `input` reached the child: the errno of the write that failed, EPIPE when the
  // child ended before taking the rest; 0 when every byte was written.
  int input_error = 0;
};

// Runs `command` to its end and collects its output. Fails only when the child cannot be started
// or waited for; a non-zero exit, a time-out and truncation are part of the result.
ChildResult<CapturedRun> run_captured(const ChildCommand& command,
                                      const CaptureOptions& options = {});

}  // namespace quillmox::platform
