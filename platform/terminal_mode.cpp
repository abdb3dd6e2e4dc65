/*
 * Switches a terminal to raw mode and back by way of a saved copy of its termios settings. A
 * descriptor that is no terminal gives an empty optional, so there is nothing to restore.
 */
#include "platform/terminal_mode.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillmox::platform {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

base::Result<std::optional<SavedTerminalMode>> enable_raw_mode(int fd) {
  if (!is_terminal(fd)) return std::optional<SavedTerminalMode>();
  SavedTerminalMode saved{fd, {}};
  if (::tcgetattr(fd, &saved.mode) != 0) return base::fail(base::Error::from_errno(errno));
  // Edited as a copy, so `saved` keeps the original settings.
  termios raw = saved.mode;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return base::fail(base::Error::from_errno(errno));
  return std::optional(saved);
}

base::Status restore_terminal_mode(const SavedTerminalMode& saved) {
  if (::tcsetattr(saved.fd, TCSANOW, &saved.mode) != 0)
    return base::fail(base::Error::from_errno(errno));
  return {};
}

}  // namespace quillmox::platform
