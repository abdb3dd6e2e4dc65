#pragma once
// A scriptable `WorkspaceService` for tests: listed shells, queued shell and workspace events,
// every call recorded, injected failures, gates that hold a request until the test lets it finish
// (fixing the order in which concurrent requests complete), and requests that throw.
//
// Without a script a request is answered Ok `ack`. The shell operations behave like a service
// with one active shell: the first listed shell that has not exited.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "workspace/events_pending.hpp"
#include "workspace/service.hpp"

namespace quillmox::testing {

using workspace::EventEnvelope;
using workspace::RequestEnvelope;
using workspace::ResponseEnvelope;
using workspace::ShellDescriptor;
using workspace::ShellEvent;
using workspace::ShellResult;
using workspace::ShellStatus;

// Holds the requests that pass it until `open`. Thread-safe.
class FakeGate {
 public:
  void open();
  // Whether a request has reached the gate (waiting at most `timeout`).
  bool wait_entered(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Called by the fake: marks the gate entered and blocks until it is open.
  void pass();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// How one request with a given id is served; each script serves one call, in the order scripted.
struct FakeRequestScript {
  std::optional<protocol::WorkspaceResult> result;  // empty: Ok `ack`
  std::shared_ptr<FakeGate> gate;                   // null: finish at once
  bool throws = false;                              // throw after the gate instead of answering
};

enum class FakeShellOperation { kEnsure, kInput, kResize, kCloseActive, kCloseAll };

inline constexpr std::string_view kFakeThrowText = "scripted workspace failure";

class FakeWorkspaceService final : public workspace::WorkspaceService {
 public:
  explicit FakeWorkspaceService(std::string project_id = "0123456789abcdef0123456789abcdef");

  // ---- Scripting ----
  void set_shells(std::vector<ShellDescriptor> shells);
  void queue_shell_event(ShellEvent event);
  void queue_workspace_event(EventEnvelope event);
  void script_request(const std::string& request_id, FakeRequestScript script);
  // A gate for the next request with this id.
  std::shared_ptr<FakeGate> gate_request(const std::string& request_id);
  // The next call of `operation` fails with `error` (each call takes one failure).
  void fail_next(FakeShellOperation operation, protocol::WorkspaceError error);

  // ---- Observing ----
  // One line per call, in call order: "request <id> <operation>", "ensure <cols>x<rows>",
  // "input <bytes>", "resize <cols>x<rows>", "close_active", "close_all", "drain", "poll", "list".
  std::vector<std::string> calls() const;
  const std::string& project_id() const { return project_id_; }

  // ---- The service ----
  ResponseEnvelope handle_workspace_request(RequestEnvelope request) override;
  std::vector<EventEnvelope> drain_workspace_events() override;
  std::vector<ShellEvent> poll_shell_events() override;
  void notify_events(std::function<void()> ring) override;
  std::vector<ShellDescriptor> list_shells() override;
  ShellResult<ShellDescriptor> ensure_workspace_shell(std::uint16_t cols,
                                                      std::uint16_t rows) override;
  ShellStatus write_active_shell_input(std::vector<std::uint8_t> bytes) override;
  ShellStatus resize_active_shell(std::uint16_t cols, std::uint16_t rows) override;
  ShellStatus close_active_shell() override;
  ShellStatus close_all_shells() override;

 private:
  // Under the lock: records the call and takes an injected failure of `operation`, if any.
  std::optional<protocol::WorkspaceError> begin(FakeShellOperation operation, std::string call);
  // Under the lock: the active shell, or null.
  ShellDescriptor* active_shell();

  const std::string project_id_;
  mutable std::mutex mutex_;
  std::vector<ShellDescriptor> shells_;
  std::deque<ShellEvent> shell_events_;
  std::deque<EventEnvelope> workspace_events_;
  workspace::EventsPending events_pending_;
  std::map<std::string, std::deque<FakeRequestScript>> scripts_;
  std::map<FakeShellOperation, std::deque<protocol::WorkspaceError>> failures_;
  std::vector<std::string> calls_;
  std::uint64_t next_shell_number_ = 1;
};

}  // namespace quillmox::testing
