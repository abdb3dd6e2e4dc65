/*
 * Writes to a pipe's descriptor until every byte is taken, going round again after a partial write
 * or an interrupting signal, and closes it on destruction.
 */
#include "desktop/sessions/session_input.hpp"

#include <errno.h>
#include <unistd.h>

namespace quillmox::desktop::sessions {

PipeInput::~PipeInput() {
  // A negative descriptor means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

base::Status PipeInput::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail_errno(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quillmox::desktop::sessions
