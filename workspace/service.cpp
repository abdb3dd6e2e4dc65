/*
 * Provides a workspace service that performs no operation. Requests and attempts to start a shell
 * get the unsupported error, while calls that need an active shell get the same not-found error as
 * a service with none running. Lists and event queues come back empty, and closing succeeds
 * because nothing is left to close.
 */
#include "workspace/service.hpp"

#include <utility>

#include "workspace/workspace_error.hpp"

namespace quillmox::workspace {
namespace {

using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;

WorkspaceError unavailable_error() {
  return workspace_error(WorkspaceErrorCode::kUnsupported, kServiceUnavailableText, false);
}

// Stateless apart from its two constant texts, so it needs no lock.
class UnavailableWorkspaceService final : public WorkspaceService {
 public:
  explicit UnavailableWorkspaceService(std::string project_id)
      : project_id_(std::move(project_id)) {}

  ResponseEnvelope handle_workspace_request(RequestEnvelope request) override {
    // The request's id is moved back into the answer so the caller can match the two; the
    // operation itself is never looked at. The project id is copied, since later requests need it
    // again.
    return ResponseEnvelope{std::move(request.request_id), project_id_, unavailable_error()};
  }
  std::vector<EventEnvelope> drain_workspace_events() override { return {}; }
  std::vector<ShellEvent> poll_shell_events() override { return {}; }
  void notify_events(std::function<void()> /*ring*/) override {}  // it has no events
  std::vector<ShellDescriptor> list_shells() override { return {}; }

  ShellResult<ShellDescriptor> ensure_workspace_shell(std::uint16_t, std::uint16_t) override {
    return tl::unexpected(unavailable_error());
  }
  ShellStatus write_active_shell_input(std::vector<std::uint8_t>) override {
    return tl::unexpected(shell_not_found_error());
  }
  ShellStatus resize_active_shell(std::uint16_t, std::uint16_t) override {
    return tl::unexpected(shell_not_found_error());
  }
  ShellStatus close_active_shell() override { return {}; }
  ShellStatus close_all_shells() override { return {}; }

 private:
  std::string project_id_;
};

}  // namespace

std::shared_ptr<WorkspaceService> new_unavailable_workspace_service(std::string project_id) {
  return std::make_shared<UnavailableWorkspaceService>(std::move(project_id));
}

}  // namespace quillmox::workspace
