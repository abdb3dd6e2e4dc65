#include "relay_child/common/pty_cells.hpp"

#include <utility>

namespace quillmox::relay_child {

bool release_pty_master(PtyMasterCell& cell) {
  auto guard = cell.lock();
  if (!guard) return false;
  // Taken out first so the release happens here, not when the guard's value is next replaced.
  std::optional<platform::PtyMaster> master = std::exchange(**guard, std::nullopt);
  if (master) master->release();
  return true;
}

}  // namespace quillmox::relay_child
