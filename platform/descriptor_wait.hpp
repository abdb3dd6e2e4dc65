#pragma once
// Waiting on the runtime for a descriptor someone else owns to become readable, so a source that
// signals through a descriptor (a pidfd, an inotify queue) needs no thread blocked on it.
#include "platform/asio_fwd.hpp"

namespace quillmox::platform {

// Suspends until `fd` is readable; false when the wait failed. The descriptor stays open and
// owned by the caller, also when the wait is cancelled.
Awaitable<bool> until_readable(int fd);

}  // namespace quillmox::platform
