#pragma once
// Waits for a file to be written or replaced without looking at it on a timer: inotify on the
// file's directory, since a file replaced by a rename takes no watch of the old one along.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "platform/detail/unique_fd.hpp"

namespace quillmox::platform {

class FileChangeWatch {
 public:
  // Fails when the directory cannot be watched (missing, or no inotify).
  static base::Result<FileChangeWatch> open(const std::filesystem::path& file);

  // Readable when events are waiting; -1 once the directory is gone or the watch failed.
  int fd() const noexcept { return fd_.get(); }

  // Reads the events waiting (blocks until some arrive): true when the file was closed after
  // writing or a file was renamed onto its name (also when the kernel dropped events, which may
  // have hidden one). False for events about other files, and once the watch has ended, after
  // which `fd()` is -1 and it never blocks again.
  bool take_change();

 private:
  FileChangeWatch(detail::UniqueFd fd, std::string name)
      : fd_(std::move(fd)), name_(std::move(name)) {}

  detail::UniqueFd fd_;
  std::string name_;
};

}  // namespace quillmox::platform
