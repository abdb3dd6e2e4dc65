#pragma once
// An exclusive advisory lock (flock) on a lock file that is never renamed or deleted: a lock on a
// file that is replaced by rename would guard a stale inode.
#include <string>

#include "base/result.hpp"

namespace quillmox::platform {

class FileLock {
 public:
  // Creates the lock file if needed and blocks until the lock is held.
  static base::Result<FileLock> acquire(const std::string& lock_path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quillmox::platform
