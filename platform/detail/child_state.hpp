#pragma once
// The one reaping point of a spawned child.
#include <sys/types.h>

#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "platform/child_process.hpp"

namespace quillmox::platform::detail {

class ChildState {
 public:
  explicit ChildState(pid_t pid) : pid_(pid) {}
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  // An unreaped child is handed to a detached thread that reaps it when it ends.
  ~ChildState();

  pid_t pid() const noexcept { return pid_; }
  base::Status kill();
  base::Status hang_up();
  // Every descendant first (kill_process_tree), then the child as kill does.
  base::Status kill_tree();
  // With `end_session`, whatever is left in the child's session is killed once the child has
  // ended and before it is reaped, while its id is still its own.
  base::Result<ExitStatus> wait(bool end_session = false);
  std::optional<ExitStatus> try_wait();
  bool has_ended();

 private:
  // Takes the status if the child has ended. Caller holds mutex_.
  void reap_if_ended_locked();
  // kill's body. Caller holds mutex_.
  base::Status kill_locked();

  const pid_t pid_;
  std::mutex mutex_;
  // Set exactly once, under mutex_, by the one waitpid that reaps the child; while it is unset
  // the pid cannot be reused, so kill under the same lock never hits a stranger.
  std::optional<ExitStatus> status_;
};

// 128 + n and "signal {n} ({NAME})" for a signal, the code for a normal exit.
ExitStatus exit_status_from_wait_status(int wait_status);

}  // namespace quillmox::platform::detail
