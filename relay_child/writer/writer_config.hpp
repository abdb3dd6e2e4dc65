#pragma once
// The relay writer's timings and limits in one place; tests shrink the times.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/outer_frame.hpp"

namespace quillmox::relay_child {

struct RelayWriterConfig {
  // Agent output is fed into the model this long after its first unfed byte, or at once when
  // this many bytes wait.
  std::chrono::milliseconds coalesce_delay{250};
  std::size_t coalesce_bytes = 262144;
  // The send-rate bucket: refilled at `send_rate` bytes per second up to `send_burst` bytes.
  // Off only where the bucket itself is not under test (the benchmark).
  double send_rate = 2097152.0;
  double send_burst = 2097152.0;
  bool rate_limited = true;
  // The largest sealed frame.
  std::uint64_t frame_limit = protocol::kRelayFrameMaxBytes;
  // Capture of scrolled-off rows resumes `settle_delay` after a size change; each output pushes
  // that to at least `settle_push` ahead, but never past `settle_max` after the size change.
  std::chrono::milliseconds settle_delay{500};
  std::chrono::milliseconds settle_push{100};
  std::chrono::milliseconds settle_max{1500};
  // The close message that LocalMode sends on the relay WebSocket is given up after this.
  std::chrono::milliseconds close_limit{10000};
  // After this long without work the writer gives back what a burst of output left behind: the
  // core's spare capacity, then the allocator's free pages.
  std::chrono::milliseconds idle_release_delay{2000};
  // Patches each terminal core keeps for resume.
  std::uint64_t retain_limit = 4096;
};

}  // namespace quillmox::relay_child
