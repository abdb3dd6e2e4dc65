/*
 * Opens the lock file and waits in flock for exclusive ownership, which lasts as long as the
 * FileLock keeps the descriptor.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quillmox::platform {

base::Result<FileLock> FileLock::acquire(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail_errno(errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // close may overwrite errno, so the error of flock is saved first.
    const int err = errno;
    ::close(fd);
    return base::fail_errno(err);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace quillmox::platform
