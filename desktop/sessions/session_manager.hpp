#pragma once
// The desktop's table of terminal sessions, from session id to entry.
//
// Lock order: the table before an entry's writer or child; the relay-state and project-terminal
// cells only after the table has been released. No path takes the table while holding a cell,
// a writer or a child.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/poison_cell.hpp"
#include "base/result.hpp"
#include "gui_bridge/relay_state_line.hpp"
#include "desktop/sessions/session_child.hpp"
#include "desktop/sessions/session_input.hpp"
#include "desktop/sessions/workspace_terminal_state.hpp"

namespace quillmox::desktop::sessions {

// Whether a session's threads should go on; cleared by closing the session or by the end of its
// output. Shared by the entry and the session's threads.
class RunningFlag {
 public:
  bool running() const noexcept { return running_.load(); }
  void stop() noexcept { running_.store(false); }

 private:
  std::atomic<bool> running_{true};
};

using RelayStateCell = base::PoisonCell<std::optional<gui_bridge::GuiRelayStateSnapshot>>;
using WorkspaceTerminalCell = base::PoisonCell<WorkspaceTerminalState>;
using InputCell = base::PoisonCell<std::unique_ptr<SessionInput>>;

struct ManagedSession {
  std::shared_ptr<SessionChild> child;
  std::shared_ptr<RunningFlag> running;
  // Only the entry owns it: dropping the entry closes the input.
  std::unique_ptr<InputCell> writer;
  // Relay sessions only.
  std::shared_ptr<RelayStateCell> relay_state;
  std::shared_ptr<WorkspaceTerminalCell> workspace_terminal;
};

// A local session's entry.
ManagedSession local_session(std::shared_ptr<SessionChild> child,
                             std::unique_ptr<SessionInput> input);
// A relay session's entry, with fresh bridge cells.
ManagedSession relay_session(std::shared_ptr<SessionChild> child,
                             std::unique_ptr<SessionInput> input);

class SessionManager {
 public:
  // Replaces an entry of the same id, which is released without stopping or killing its child.
  // "session map poisoned": the caller then stops the new session and kills its child.
  base::Status insert(std::string id, ManagedSession session);
  // Both locks held for the write and the flush: "unknown session {}", "failed to write to PTY",
  // "failed to flush PTY", "session map poisoned".
  base::Status write(std::string_view id, std::string_view bytes);
  // The child's own answer; "unknown session {}", "session map poisoned".
  base::Status resize_session_child(std::string_view id, std::uint16_t rows, std::uint16_t cols);
  // None for an unknown id and for a poisoned table.
  std::optional<ManagedSession> remove(std::string_view id);
  // A second reference to the cell; none for an unknown id, a local session or a poisoned table.
  std::shared_ptr<RelayStateCell> relay_state(std::string_view id);
  // "session {} has no workspace terminal bridge", "session map poisoned".
  base::Result<std::shared_ptr<WorkspaceTerminalCell>> workspace_terminal(std::string_view id);

  // The state a thread failing inside a locked section leaves behind.
  void poison_for_test() { sessions_.poison_for_test(); }

 private:
  using Table = std::unordered_map<std::string, ManagedSession>;
  base::PoisonCell<Table> sessions_;
};

}  // namespace quillmox::desktop::sessions
