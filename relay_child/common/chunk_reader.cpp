/*
 * Wraps the pseudo-terminal reader and standard input as callables that a pump can read chunk by
 * chunk.
 */
#include "relay_child/common/chunk_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace quillmox::relay_child {

ChunkReader read_from(platform::PtyReader reader) {
  return probed_read_from(std::move(reader)).read;
}

ProbedChunkReader probed_read_from(platform::PtyReader reader) {
  // std::function copies its callable, so the reader is shared: every copy, and the probe, work on
  // the same source.
  auto shared = std::make_shared<platform::PtyReader>(std::move(reader));
  return {[shared](std::span<char> buffer) { return shared->read(buffer); },
          [shared] { return shared->ready(); }};
}

ChunkReader read_standard_input() {
  return [](std::span<char> buffer) -> base::Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      // A 0 passes through as the end of input.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::fail_errno(errno);
    }
  };
}

}  // namespace quillmox::relay_child
