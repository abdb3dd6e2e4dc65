#pragma once
// Noticing that a started child has exited without reaping it: its process group can still be
// killed by pid afterwards, and the one reaping point (`PtyChild::wait`) takes the status.
#include <sys/types.h>

#include <chrono>

#include "platform/detail/unique_fd.hpp"

namespace quillmox::platform {

class ExitWatch {
 public:
  // Opens a pidfd (close-on-exec from birth); without pidfds the watch asks every tick.
  explicit ExitWatch(pid_t pid);

  // The descriptor to poll for the exit, -1 when pidfds are unavailable.
  int fd() const noexcept { return fd_.get(); }
  static constexpr std::chrono::milliseconds kTick{20};

  bool exited() const noexcept;
  // Blocks until the child exits or `most` has passed (at least one tick without a pidfd, as
  // nothing would wake the wait earlier). Tells whether it has exited.
  bool wait_for(std::chrono::milliseconds most) const noexcept;

 private:
  pid_t pid_;
  detail::UniqueFd fd_;
};

}  // namespace quillmox::platform
