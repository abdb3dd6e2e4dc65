#include "platform/wake_descriptor.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quillmox::platform {

base::Result<WakeDescriptor> WakeDescriptor::open() {
  detail::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd.get() < 0) return base::fail_errno(errno);
  return WakeDescriptor(std::move(fd));
}

void WakeDescriptor::ring() const noexcept {
  const std::uint64_t one = 1;
  // A full counter is already readable; nothing else can fail here.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void WakeDescriptor::drain() const noexcept {
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

}  // namespace quillmox::platform
