#pragma once
// The terminal core's internal limits, in one value so that tests can make the budget paths
// reachable with small numbers. Production always uses the defaults; there is no public option.
#include <chrono>
#include <cstdint>
#include <functional>

#include "terminal_mirror/transcript_store.hpp"

namespace quillmox::terminal_mirror {

// Milliseconds since the Unix epoch, 0 for a clock set before 1970.
inline std::uint64_t system_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

struct TerminalCoreLimits {
  // The largest exact encoded size of a PlainMsg carrying a snapshot, patch or transcript chunk.
  std::uint64_t relay_budget = 983040;
  // One transcript entry: encoded bytes and TerminalCell values.
  std::uint64_t entry_max_bytes = 524288;
  std::uint64_t entry_max_cells = 262144;
  // The transcript store as a whole.
  std::uint64_t store_max_entries = 2000;
  std::uint64_t store_max_bytes = 33554432;
  std::uint64_t store_max_cells = 1048576;
  // A resume replays at most this many retained patches, of at most this many encoded bytes in all.
  // A replay takes every patch from the renderer's state to the newest, so a retained patch whose
  // total with those after it passes the byte limit could never be used: retention keeps no more.
  std::uint64_t replay_max_patches = 128;
  std::uint64_t replay_max_bytes = 524288;
  // The capture time of transcript entries.
  std::function<std::uint64_t()> now_unix_ms = system_unix_ms;

  TranscriptLimits transcript() const {
    return {store_max_entries, store_max_bytes, store_max_cells, entry_max_bytes, entry_max_cells};
  }
};

}  // namespace quillmox::terminal_mirror
