#pragma once
// Where a pump's bytes come from: a blocking source read into the pump's own buffer, one chunk
// per call. The PTY output pump reads the agent's pseudo-terminal, the local input pump the
// process's standard input; tests put in scripted sources.
#include <cstddef>
#include <functional>
#include <span>

#include "base/result.hpp"
#include "platform/pty.hpp"

namespace quillmox::relay_child {

// Fills the front of the buffer and says how much; 0 bytes is the end.
using ChunkReader = std::function<base::Result<std::size_t>(std::span<char>)>;

// Whether the next read returns at once, without waiting.
using ReadyProbe = std::function<bool()>;

// A reader and the probe of the same source.
struct ProbedChunkReader {
  ChunkReader read;
  ReadyProbe ready;
};

// The agent's output, as one reader of the pseudo-terminal sees it.
ChunkReader read_from(platform::PtyReader reader);
ProbedChunkReader probed_read_from(platform::PtyReader reader);

// The process's standard input (EINTR retried).
ChunkReader read_standard_input();

}  // namespace quillmox::relay_child
