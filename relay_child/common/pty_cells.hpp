#pragma once
// The session's cells around its pseudo-terminal: the master (resizing, and emptied once to
// close the terminal) and the kill handle. The agent's input is a queue (agent_input.hpp).
#include <memory>
#include <optional>
#include <string_view>

#include "base/poison_cell.hpp"
#include "base/result.hpp"
#include "platform/pty.hpp"

namespace quillmox::relay_child {

using PtyMasterCell = base::PoisonCell<std::optional<platform::PtyMaster>>;
using ChildKillerCell = base::PoisonCell<platform::ChildKiller>;

// Empties the master cell once: that closes the pseudo-terminal and ends every output reader.
// False when the cell is poisoned (nothing is released then); a second call finds it empty.
bool release_pty_master(PtyMasterCell& cell);

struct PtyCells {
  PtyCells(platform::PtyMaster master, platform::ChildKiller killer)
      : pty_master_cell(std::move(master)), child_killer_cell(std::move(killer)) {}
  PtyMasterCell pty_master_cell;
  ChildKillerCell child_killer_cell;
};

}  // namespace quillmox::relay_child
