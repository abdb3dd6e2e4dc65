#pragma once
// The session's cells around its pseudo-terminal: the master (resizing, and emptied once to
// close the terminal), the input writer every writer of agent input shares, and the kill handle.
#include <memory>
#include <optional>
#include <string_view>

#include "base/poison_cell.hpp"
#include "base/result.hpp"
#include "platform/pty.hpp"

namespace quillmox::relay_child {

// Bytes to the agent. An interface so the writers' tests can stand in a fake input.
class AgentInput {
 public:
  virtual ~AgentInput() = default;
  virtual base::Status write_all(std::string_view bytes) = 0;
  virtual base::Status flush() = 0;
};

class PtyAgentInput final : public AgentInput {
 public:
  explicit PtyAgentInput(platform::PtyWriter writer) : writer_(std::move(writer)) {}
  base::Status write_all(std::string_view bytes) override { return writer_.write_all(bytes); }
  base::Status flush() override { return writer_.flush(); }

 private:
  platform::PtyWriter writer_;
};

using PtyMasterCell = base::PoisonCell<std::optional<platform::PtyMaster>>;
using PtyWriterCell = base::PoisonCell<std::unique_ptr<AgentInput>>;
using ChildKillerCell = base::PoisonCell<platform::ChildKiller>;

// Empties the master cell once: that closes the pseudo-terminal and ends every output reader.
// False when the cell is poisoned (nothing is released then); a second call finds it empty.
bool release_pty_master(PtyMasterCell& cell);

struct PtyCells {
  PtyCells(platform::PtyMaster master, platform::PtyWriter writer, platform::ChildKiller killer)
      : pty_master_cell(std::move(master)),
        pty_writer_cell(std::make_unique<PtyAgentInput>(std::move(writer))),
        child_killer_cell(std::move(killer)) {}
  PtyMasterCell pty_master_cell;
  PtyWriterCell pty_writer_cell;
  ChildKillerCell child_killer_cell;
};

}  // namespace quillmox::relay_child
