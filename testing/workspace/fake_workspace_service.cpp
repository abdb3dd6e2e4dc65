/*
 * Answers workspace calls from state a test prepares: scripts by request id, failures by shell
 * operation, a list of shells and two event queues. One mutex guards that state, and the service
 * calls, apart from notify_events, are logged under it. A request takes its script under the lock,
 * then waits at the gate and answers or throws outside it. A shell operation first takes any
 * injected failure, then acts on the shells and queues Started or Exit events, which stay until
 * poll_shell_events takes them.
 */
#include "testing/workspace/fake_workspace_service.hpp"

#include <stdexcept>
#include <utility>

#include "workspace/workspace_error.hpp"

namespace quillmox::testing {

using protocol::WorkspaceError;

// ---- FakeGate ----

void FakeGate::open() {
  // Changing the flag under the lock means a thread about to sleep in pass cannot miss it. The
  // gate is not closed again, so later passes go straight through.
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool FakeGate::wait_entered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Gives the flag's value when the wait ends, so false means a timeout. The flag stays set, and a
  // call made after the request arrived returns at once.
  return changed_.wait_for(lock, timeout, [&] { return entered_; });
}

void FakeGate::pass() {
  std::unique_lock lock(mutex_);
  // Announced before blocking, so a test can wait for the arrival and then decide when to open.
  // notify_all is needed because testers and held requests sleep on the same condition variable.
  entered_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_; });
}

// ---- Scripting ----

FakeWorkspaceService::FakeWorkspaceService(std::string project_id)
    : project_id_(std::move(project_id)) {}

// Replaces the list without queueing Started events or touching the shell numbering.
void FakeWorkspaceService::set_shells(std::vector<ShellDescriptor> shells) {
  std::lock_guard lock(mutex_);
  shells_ = std::move(shells);
}

void FakeWorkspaceService::queue_shell_event(ShellEvent event) {
  {
    std::lock_guard lock(mutex_);
    shell_events_.push_back(std::move(event));
  }
  // Rung after the event is queued and the lock released, so a listener that polls at once finds
  // the event and does not meet a held mutex.
  events_pending_.ring();
}

void FakeWorkspaceService::queue_workspace_event(EventEnvelope event) {
  {
    std::lock_guard lock(mutex_);
    workspace_events_.push_back(std::move(event));
  }
  events_pending_.ring();
}

void FakeWorkspaceService::notify_events(std::function<void()> ring) {
  events_pending_.notify(std::move(ring));
}

void FakeWorkspaceService::script_request(const std::string& request_id, FakeRequestScript script) {
  std::lock_guard lock(mutex_);
  scripts_[request_id].push_back(std::move(script));
}

std::shared_ptr<FakeGate> FakeWorkspaceService::gate_request(const std::string& request_id) {
  auto gate = std::make_shared<FakeGate>();
  // The script and the caller share the gate, so it lives as long as either needs it. With no
  // result set, the request is answered `ack` once the gate opens.
  script_request(request_id, FakeRequestScript{std::nullopt, gate, false});
  return gate;
}

void FakeWorkspaceService::fail_next(FakeShellOperation operation, WorkspaceError error) {
  std::lock_guard lock(mutex_);
  // Failures queue up: two for the same operation fail its next two calls.
  failures_[operation].push_back(std::move(error));
}

std::vector<std::string> FakeWorkspaceService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// ---- The service ----

ResponseEnvelope FakeWorkspaceService::handle_workspace_request(RequestEnvelope request) {
  // Stays at its defaults when nothing is scripted: no gate, no throw, and an `ack` answer.
  FakeRequestScript script;
  {
    std::lock_guard lock(mutex_);
    // Logged before the gate, so calls() shows the order in which requests arrived, not the order
    // in which they finished.
    calls_.push_back("request " + request.request_id + " " +
                     std::string(protocol::workspace_operation_name(request.operation)));
    auto found = scripts_.find(request.request_id);
    // A used-up queue stays in the map, so finding the id is not enough.
    if (found != scripts_.end() && !found->second.empty()) {
      script = std::move(found->second.front());
      found->second.pop_front();
    }
  }
  // Outside the lock, so that other requests run while this one is held.
  if (script.gate) script.gate->pass();
  // The script has already been taken, so a throwing call uses it up like any other.
  if (script.throws) throw std::runtime_error(std::string(kFakeThrowText));
  protocol::WorkspaceResult result = script.result
                                         ? std::move(*script.result)
                                         : protocol::WorkspaceResult(protocol::WorkspaceResponse{});
  return ResponseEnvelope{std::move(request.request_id), project_id_, std::move(result)};
}

std::vector<EventEnvelope> FakeWorkspaceService::drain_workspace_events() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("drain");
  // Moving the events out and clearing the queue under one lock hands each event to exactly one
  // caller.
  std::vector<EventEnvelope> taken(std::make_move_iterator(workspace_events_.begin()),
                                   std::make_move_iterator(workspace_events_.end()));
  workspace_events_.clear();
  return taken;
}

std::vector<ShellEvent> FakeWorkspaceService::poll_shell_events() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("poll");
  std::vector<ShellEvent> taken(std::make_move_iterator(shell_events_.begin()),
                                std::make_move_iterator(shell_events_.end()));
  shell_events_.clear();
  return taken;
}

std::vector<ShellDescriptor> FakeWorkspaceService::list_shells() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("list");
  std::vector<ShellDescriptor> running;
  for (const ShellDescriptor& shell : shells_) {
    // Closed shells stay in shells_ and are filtered out here.
    if (!shell.exited) running.push_back(shell);
  }
  return running;
}

std::optional<WorkspaceError> FakeWorkspaceService::begin(FakeShellOperation operation,
                                                          std::string call) {
  // Logged before the failure is looked up, so failed calls appear in calls() too.
  calls_.push_back(std::move(call));
  auto& queued = failures_[operation];
  if (queued.empty()) return std::nullopt;
  WorkspaceError error = std::move(queued.front());
  queued.pop_front();
  return error;
}

// Points into shells_, so it must be used under the same lock and before anything is added to the
// vector.
ShellDescriptor* FakeWorkspaceService::active_shell() {
  for (ShellDescriptor& shell : shells_) {
    if (!shell.exited) return &shell;
  }
  return nullptr;
}

namespace {
std::string grid_text(std::uint16_t cols, std::uint16_t rows) {
  return std::to_string(cols) + "x" + std::to_string(rows);
}
}  // namespace

ShellResult<ShellDescriptor> FakeWorkspaceService::ensure_workspace_shell(std::uint16_t cols,
                                                                          std::uint16_t rows) {
  std::lock_guard lock(mutex_);
  if (auto error = begin(FakeShellOperation::kEnsure, "ensure " + grid_text(cols, rows))) {
    return tl::unexpected(std::move(*error));
  }
  // A running shell is returned as it is: the requested size is ignored and no number is used up.
  if (const ShellDescriptor* active = active_shell()) return *active;
  ShellDescriptor started;
  // The number moves on only when a shell is started: after shell-1 is closed, the next is
  // shell-2.
  started.shell_id = "shell-" + std::to_string(next_shell_number_++);
  started.title = "Shell 1";
  started.cols = cols;
  started.rows = rows;
  shells_.push_back(started);
  shell_events_.push_back(workspace::shell_event::Started{started});
  return started;
}

ShellStatus FakeWorkspaceService::write_active_shell_input(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // The bytes go into the log as plain characters, so {'l', 's'} reads "input ls". An injected
  // failure takes precedence over a missing shell.
  if (auto error =
          begin(FakeShellOperation::kInput, "input " + std::string(bytes.begin(), bytes.end()))) {
    return tl::unexpected(std::move(*error));
  }
  if (active_shell() == nullptr) return tl::unexpected(workspace::shell_not_found_error());
  return {};
}

ShellStatus FakeWorkspaceService::resize_active_shell(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(mutex_);
  if (auto error = begin(FakeShellOperation::kResize, "resize " + grid_text(cols, rows))) {
    return tl::unexpected(std::move(*error));
  }
  ShellDescriptor* active = active_shell();
  if (active == nullptr) return tl::unexpected(workspace::shell_not_found_error());
  active->cols = cols;
  active->rows = rows;
  return {};
}

ShellStatus FakeWorkspaceService::close_active_shell() {
  std::lock_guard lock(mutex_);
  if (auto error = begin(FakeShellOperation::kCloseActive, "close_active"))
    return tl::unexpected(std::move(*error));
  // Closing with no running shell succeeds and queues nothing. Otherwise one shell exits, and the
  // next running one in the list becomes active.
  if (ShellDescriptor* active = active_shell()) {
    shell_events_.push_back(workspace::shell_event::Exit{active->shell_id, active->exit_code});
    active->exited = true;
  }
  return {};
}

ShellStatus FakeWorkspaceService::close_all_shells() {
  std::lock_guard lock(mutex_);
  if (auto error = begin(FakeShellOperation::kCloseAll, "close_all"))
    return tl::unexpected(std::move(*error));
  for (ShellDescriptor& shell : shells_) {
    // Shells that had already exited get no second Exit event.
    if (!shell.exited)
      shell_events_.push_back(workspace::shell_event::Exit{shell.shell_id, shell.exit_code});
    shell.exited = true;
  }
  return {};
}

}  // namespace quillmox::testing
