#pragma once
// The per-project workspace executor the relay session shares between its reader, its request
// tasks, its writer and its periodic pumps. Every implementation is safe to call from several
// threads at once and locks internally.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "workspace/shell_event.hpp"
#include "workspace/wire_types.hpp"

namespace quillmox::workspace {

inline constexpr std::string_view kServiceUnavailableText =
    "workspace service is not available in this build";

template <class T>
using ShellResult = base::Result<T, protocol::WorkspaceError>;
using ShellStatus = ShellResult<void>;

class WorkspaceService {
 public:
  virtual ~WorkspaceService() = default;

  // Blocking (files, git, shells): run it off the asynchronous threads. The answer carries the
  // request's id and the service's project id; every failure of the operation is inside `result`.
  virtual ResponseEnvelope handle_workspace_request(RequestEnvelope request) = 0;
  // Takes every queued workspace event, oldest first.
  virtual std::vector<EventEnvelope> drain_workspace_events() = 0;
  // Takes every pending shell event, oldest first; never waits.
  virtual std::vector<ShellEvent> poll_shell_events() = 0;
  // From now on calls `ring` (on the thread that queued it) after each event that the two calls
  // above would hand out is queued.
  virtual void notify_events(std::function<void()> ring) = 0;
  // Every running shell, in the service's table order.
  virtual std::vector<ShellDescriptor> list_shells() = 0;

  // The active shell (the first that has not exited), or a new one started with this grid.
  virtual ShellResult<ShellDescriptor> ensure_workspace_shell(std::uint16_t cols,
                                                              std::uint16_t rows) = 0;
  // not_found "shell was not found" when no shell runs; busy "workspace is busy" on a poisoned
  // lock.
  virtual ShellStatus write_active_shell_input(std::vector<std::uint8_t> bytes) = 0;
  // not_found "shell was not found" when no shell runs.
  virtual ShellStatus resize_active_shell(std::uint16_t cols, std::uint16_t rows) = 0;
  // Succeeds when no shell runs.
  virtual ShellStatus close_active_shell() = 0;
  virtual ShellStatus close_all_shells() = 0;
};

// A stand-in for builds and tests that serve no workspace: it answers every request, `cancel`
// included, with unsupported "workspace service is not available in this build" (not retryable),
// so the app treats the workspace as absent; it has no events and no shells. Touches no file.
// The real service is `new_workspace_service` (workspace/executor/workspace_executor.hpp).
std::shared_ptr<WorkspaceService> new_unavailable_workspace_service(std::string project_id);

}  // namespace quillmox::workspace
