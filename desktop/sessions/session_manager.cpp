/*
 * Builds session entries and keeps them in a table behind one poisonable lock. Each manager method
 * takes that lock first, then looks up the id; a poisoned table comes back as an error, or as
 * nothing from `remove` and `relay_state`. Writing and resizing work on the entry while the table
 * is held. The bridge cells are instead handed out as shared references, to be locked after the
 * table is released.
 */
#include "desktop/sessions/session_manager.hpp"

namespace quillmox::desktop::sessions {
namespace {

constexpr std::string_view kPoisoned = "session map poisoned";

base::Error unknown_session(std::string_view id) {
  return base::Error("unknown session " + std::string(id));
}

ManagedSession make_entry(std::shared_ptr<SessionChild> child,
                          std::unique_ptr<SessionInput> input) {
  // The two relay cells stay null here; that null is how the lookups below recognise a local
  // session.
  ManagedSession entry;
  entry.child = std::move(child);
  entry.running = std::make_shared<RunningFlag>();
  entry.writer = std::make_unique<InputCell>(std::move(input));
  return entry;
}

}  // namespace

ManagedSession local_session(std::shared_ptr<SessionChild> child,
                             std::unique_ptr<SessionInput> input) {
  return make_entry(std::move(child), std::move(input));
}

ManagedSession relay_session(std::shared_ptr<SessionChild> child,
                             std::unique_ptr<SessionInput> input) {
  ManagedSession entry = make_entry(std::move(child), std::move(input));
  entry.relay_state = std::make_shared<RelayStateCell>();
  entry.workspace_terminal = std::make_shared<WorkspaceTerminalCell>();
  return entry;
}

base::Status SessionManager::insert(std::string id, ManagedSession session) {
  std::optional<ManagedSession> replaced;
  {
    auto table = sessions_.lock();
    if (!table) return base::fail(std::string(kPoisoned));
    // `try_emplace` either adds an empty entry or finds the old one, and both are then assigned.
    // The old entry is moved out first, since assigning over it would close its input under the
    // lock.
    auto [it, inserted] = (*table)->try_emplace(std::move(id));
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(session);
  }
  // The replaced entry goes after the table is released: closing its input may block.
  return {};
}

base::Status SessionManager::write(std::string_view id, std::string_view bytes) {
  auto table = sessions_.lock();
  if (!table) return base::fail(std::string(kPoisoned));
  auto it = (*table)->find(std::string(id));
  if (it == (*table)->end()) return base::fail(unknown_session(id));
  auto writer = it->second.writer->lock();
  if (!writer) return base::fail("failed to write to PTY", writer.error());
  // Unwraps the lock result, the guard and the `unique_ptr` in turn. The table lock is still held,
  // so the entry cannot be removed or replaced during the write.
  SessionInput& input = ***writer;
  if (auto r = input.write_all(bytes); !r) return base::fail("failed to write to PTY", r.error());
  if (auto r = input.flush(); !r) return base::fail("failed to flush PTY", r.error());
  return {};
}

base::Status SessionManager::resize_session_child(std::string_view id, std::uint16_t rows,
                                                  std::uint16_t cols) {
  auto table = sessions_.lock();
  if (!table) return base::fail(std::string(kPoisoned));
  auto it = (*table)->find(std::string(id));
  if (it == (*table)->end()) return base::fail(unknown_session(id));
  return it->second.child->resize(rows, cols);
}

std::optional<ManagedSession> SessionManager::remove(std::string_view id) {
  auto table = sessions_.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(std::string(id));
  if (it == (*table)->end()) return std::nullopt;
  // The entry is moved out before the erase, so its input closes when the caller drops it and not
  // while the table is locked.
  ManagedSession entry = std::move(it->second);
  (*table)->erase(it);
  return entry;
}

std::shared_ptr<RelayStateCell> SessionManager::relay_state(std::string_view id) {
  auto table = sessions_.lock();
  if (!table) return nullptr;
  auto it = (*table)->find(std::string(id));
  if (it == (*table)->end()) return nullptr;
  // Sharing the cell keeps it usable after the session has been removed.
  return it->second.relay_state;
}

base::Result<std::shared_ptr<WorkspaceTerminalCell>> SessionManager::workspace_terminal(
    std::string_view id) {
  auto table = sessions_.lock();
  if (!table) return base::fail(std::string(kPoisoned));
  auto it = (*table)->find(std::string(id));
  // An unknown id and a local session give the same error.
  if (it == (*table)->end() || !it->second.workspace_terminal) {
    return base::fail("session " + std::string(id) + " has no workspace terminal bridge");
  }
  return it->second.workspace_terminal;
}

}  // namespace quillmox::desktop::sessions
