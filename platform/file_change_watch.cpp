/*
 * Turns inotify events on a file's directory into a yes or no about that one file. `open` sets up
 * the watch and keeps the file's last name component; `take_change` reads one buffer of events and
 * compares their names with it. Once the directory is lost, the descriptor is closed and stays
 * closed.
 */
#include "platform/file_change_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmox::platform {
namespace {

constexpr std::uint32_t kChanged = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr std::uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

base::Result<FileChangeWatch> FileChangeWatch::open(const std::filesystem::path& file) {
  detail::UniqueFd fd(::inotify_init1(IN_CLOEXEC));
  if (fd.get() < 0)
    return base::fail("failed to start watching files", base::Error::from_errno(errno));
  std::filesystem::path directory = file.parent_path();
  // A bare name such as "a.conf" has an empty parent, which inotify_add_watch would reject with
  // ENOENT.
  if (directory.empty()) directory = ".";
  if (::inotify_add_watch(fd.get(), directory.c_str(),
                          kChanged | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    return base::fail("failed to watch " + directory.string(), base::Error::from_errno(errno));
  }
  return FileChangeWatch(std::move(fd), file.filename().string());
}

bool FileChangeWatch::take_change() {
  alignas(inotify_event) char buffer[4096];
  const ssize_t got = fd_.get() < 0 ? -1 : read_retrying(fd_.get(), buffer, sizeof buffer);
  bool changed = false;
  // A failed or empty read ends the watch just as a lost directory does.
  bool gone = got <= 0;
  for (ssize_t at = 0; at < got;) {
    inotify_event event;
    std::memcpy(&event, buffer + at, sizeof event);
    const char* const name = buffer + at + sizeof event;
    if ((event.mask & IN_Q_OVERFLOW) != 0) changed = true;
    if ((event.mask & kDirectoryGone) != 0) gone = true;
    if ((event.mask & kChanged) != 0 && event.len > 0 && name_ == name) changed = true;
    // `len` counts the name with its padding nulls, so a 16-byte header with `len` 16 puts the
    // next event 32 bytes on.
    at += static_cast<ssize_t>(sizeof event + event.len);
  }
  if (gone) {
    fd_.reset();
    return false;
  }
  return changed;
}

}  // namespace quillmox::platform
