#pragma once
// A wake-up for a plain thread that waits in poll(2) on descriptors of its own: any thread rings
// it, and the descriptor stays readable until the waiter drains it. Rings fold into one.
#include "base/result.hpp"
#include "platform/detail/unique_fd.hpp"

namespace quillmox::platform {

class WakeDescriptor {
 public:
  // An eventfd, close-on-exec and non-blocking; the system's error when none can be made.
  static base::Result<WakeDescriptor> open();

  int fd() const noexcept { return fd_.get(); }
  void ring() const noexcept;
  void drain() const noexcept;

 private:
  explicit WakeDescriptor(detail::UniqueFd fd) : fd_(std::move(fd)) {}
  detail::UniqueFd fd_;
};

}  // namespace quillmox::platform
