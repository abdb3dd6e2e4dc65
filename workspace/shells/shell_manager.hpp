#pragma once
// The workspace shells of one project: at most one runs at a time, in the project root, on a
// pseudo-terminal; the poll hands out what each did since the last call. Copies share one table;
// the last copy closes every shell left.
//
// Lock order: the shell map lock may be held while a descriptor lock is taken, never the other
// way; the writer, master, child and output locks are taken with no other lock held; the pending
// lock may be held while a descriptor is read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/poison_cell.hpp"
#include "workspace/events_pending.hpp"
#include "workspace/shell_event.hpp"
#include "workspace/shells/shell_pty.hpp"
#include "workspace/shells/workspace_shell.hpp"
#include "workspace/wire_types.hpp"

namespace quillmox::workspace {

using protocol::ShellSnapshot;
using ShellPointer = std::shared_ptr<WorkspaceShell>;

struct ShellManagerOptions {
  std::string root;
  std::string project_id;
  ShellLauncher launcher = pty_shell_launcher();
  // The environment every interpreter starts from; absent: this process's.
  std::optional<platform::Environment> environment;
  // Rung after each event the poll would hand out is queued.
  SharedEventsPending pending = std::make_shared<EventsPending>();
};

// The table and the pending exits, shared by every copy of a manager.
struct ShellManagerState;

class ShellManager {
 public:
  explicit ShellManager(ShellManagerOptions options);

  // A new shell of at least 1 x 1; busy while one runs.
  WorkspaceResult<ShellSnapshot> spawn_workspace_shell(std::uint16_t cols, std::uint16_t rows);
  // The running shell unchanged (no bytes, both seqs at its last), or a new one.
  WorkspaceResult<ShellSnapshot> create_workspace_shell(std::uint16_t cols, std::uint16_t rows);
  WorkspaceResult<ShellDescriptor> ensure_workspace_shell(std::uint16_t cols, std::uint16_t rows);
  // The running shells by title. Never fails: the writer calls it in its loop, so a poisoned map
  // gives an empty list and a poisoned descriptor is passed over.
  std::vector<ShellDescriptor> list_shells();

  WorkspaceResult<ShellPointer> find_shell(const std::string& shell_id);
  std::optional<std::string> find_active_shell_id();

  WorkspaceResult<void> write_active_shell_input(std::vector<std::uint8_t> bytes);
  WorkspaceResult<void> resize_shell(const std::string& shell_id, std::uint16_t cols,
                                     std::uint16_t rows);
  WorkspaceResult<void> resize_active_shell(std::uint16_t cols, std::uint16_t rows);
  // Takes the shell out of the table, kills its interpreter, ends its reader (the queue closes,
  // the console is released) and queues its Exit unless the poll already gave it.
  WorkspaceResult<void> close_shell(const std::string& shell_id);
  WorkspaceResult<void> close_all_shells();
  WorkspaceResult<void> close_active_shell();

  // Queued exits first, then per shell (ended, announced, new): Started once, its output as
  // read, Exit once; ended shells leave the table.
  std::vector<ShellEvent> poll_shell_events();

  // Test hooks: a holder of these locks failed.
  void poison_map_for_test();
  void poison_pending_for_test();

 private:
  // The spawn with the table locked; the caller rings once it is unlocked.
  WorkspaceResult<ShellSnapshot> spawn_into_table(std::uint16_t cols, std::uint16_t rows);

  std::shared_ptr<ShellManagerState> state_;
};

}  // namespace quillmox::workspace
