#pragma once
// The handle of a started child, shared by the pseudo-terminal and the pipe spawns, and the
// error of a spawn.
//
// A child's status is taken at one reaping point, by pid, under a lock; wait, try_wait and kill
// may run on different threads at once.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quillmox::platform {

// How a child ended: the exit code, or 128 + n for a signal n with "signal {n} ({NAME})".
struct ExitStatus {
  std::uint32_t code = 0;
  std::optional<std::string> termination;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

namespace detail {
class ChildState;
}  // namespace detail

// A handle that can only end the child; cheap to copy and usable from any thread.
class ChildKiller {
 public:
  // SIGKILL to every process group of the child's session when it leads one (kill_session), else
  // to its group (to the child alone when it leads none); once the child is reaped a successful
  // no-op.
  base::Status kill() const;

 private:
  friend class PtyChild;
  explicit ChildKiller(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChildState> state_;
};

// A started child, from either spawn (the name is the layer's first user). Copies share the one
// child; every operation is thread-safe. When the last copy goes while the child still runs, a
// detached thread reaps it later.
class PtyChild {
 public:
  explicit PtyChild(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}

  pid_t pid() const noexcept;
  base::Status kill() const;
  // SIGHUP to the child's process group (to the child alone when it leads none), as a terminal
  // hangs up; once the child is reaped a successful no-op.
  base::Status hang_up() const;
  // Every process below the child in the parent tree first, then the child as kill does: for a
  // child whose descendants lead sessions of their own (the relay child's agent and its jobs).
  base::Status kill_tree() const;
  // Blocks until the child has ended.
  base::Result<ExitStatus> wait() const;
  // The same, then kills what the child left running in its session (background jobs of a shell
  // that ended by itself) before it is reaped.
  base::Result<ExitStatus> wait_and_end_session() const;
  // Never blocks, never fails: absent while the child runs.
  std::optional<ExitStatus> try_wait() const;
  // Whether the child has ended, without reaping it: what it left in its session can still be
  // found by its id. Never blocks.
  bool has_ended() const;
  ChildKiller killer() const { return ChildKiller(state_); }

 private:
  std::shared_ptr<detail::ChildState> state_;
};

// Why a child could not be started, or why a run of it failed afterwards.
enum class ChildErrorKind {
  kProgramNotFound,  // the search path or exec found no such program
  kStartFailed,      // another step of the start failed (pipes, fork, chdir, exec refused, ...)
  kRunFailed,        // the child started, then waiting for it or its output failed
};

struct ChildError {
  ChildErrorKind kind;
  // The errno behind it, 0 when there is none: EACCES for a program that may not be run,
  // ENOENT for a missing working directory.
  int os_code = 0;
  // The text to show: the failed step, with the system's description as its cause (the bare
  // system description for a program that cannot be found or run).
  base::Error error;
};

template <class T>
using ChildResult = tl::expected<T, ChildError>;

}  // namespace quillmox::platform
