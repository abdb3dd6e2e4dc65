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

  // Blocks until the file was closed after writing, or a file was renamed onto its name (also
  // when the kernel dropped events, which may have hidden one); false once the directory is gone
  // or the watch fails, after which it never blocks again.
  bool wait_for_change();

 private:
  FileChangeWatch(detail::UniqueFd fd, std::string name)
      : fd_(std::move(fd)), name_(std::move(name)) {}

  detail::UniqueFd fd_;
  std::string name_;
};

}  // namespace quillmox::platform
