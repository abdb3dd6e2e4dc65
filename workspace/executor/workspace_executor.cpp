/*
 * Answers one project's workspace requests and passes shell calls on to the shell manager. A
 * request goes through the project check, the deadline check and the lookup of a stored answer
 * before it is routed, and the first of these that settles it returns at once. Only routed results
 * can enter the cache. The shells and the event queue share one pending object, so a single
 * registered callback serves both.
 */
#include "workspace/executor/workspace_executor.hpp"

#include <utility>

namespace quillmox::workspace {
namespace {

using protocol::WorkspaceErrorCode;

// Busy and internal failures say "try again": keeping them under the key would answer every
// retry with the same failure for ten minutes.
bool keeps_under_key(const protocol::WorkspaceResult& result) {
  const auto* error = std::get_if<protocol::WorkspaceError>(&result);
  return error == nullptr || !error->retryable;
}

}  // namespace

std::optional<std::uint64_t> system_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Checked before the cast: a negative count turned unsigned would be a huge time, and
  // practically every deadline would look past.
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Members are built in the order the class declares them, not the order listed here. pending_ has
// its initializer in the class and is declared before shells_ and events_, which both take it;
// moving it below them would hand them an unbuilt pointer.
WorkspaceExecutor::WorkspaceExecutor(WorkspaceExecutorOptions options)
    : options_(std::move(options)),
      root_(options_.project.root),
      project_id_(options_.project.project_id),
      files_(options_.project),
      git_(GitContext{options_.project, std::make_shared<GitMutationLock>(), options_.environment}),
      shells_(ShellManagerOptions{root_, project_id_, options_.launcher, options_.environment,
                                  pending_}),
      cache_(options_.monotonic_clock),
      events_(project_id_, pending_) {}

ResponseEnvelope WorkspaceExecutor::handle_workspace_request(RequestEnvelope request) {
  ResponseEnvelope answer{std::move(request.request_id), project_id_, {}};
  if (request.project_id != project_id_) {
    answer.result = path_outside_project_error();
    return answer;
  }
  // A clock that gives no time skips this check. A deadline equal to now still passes: at 1000, a
  // deadline of 1000 goes on and 999 times out. Standing before the lookup, it also times out a
  // late request whose answer is stored.
  if (const std::optional<std::uint64_t> now = options_.wall_clock();
      now && request.deadline_unix_ms < *now) {
    answer.result = workspace_error(WorkspaceErrorCode::kTimeout, kRequestTimedOutText, true);
    return answer;
  }
  if (request.idempotency_key) {
    if (std::optional<protocol::WorkspaceResult> stored = cache_.lookup(*request.idempotency_key)) {
      // Only the result is reused; the envelope keeps the id of the request being answered now.
      answer.result = std::move(*stored);
      return answer;
    }
  }
  answer.result = route_workspace_operation(*this, request.operation);
  if (request.idempotency_key && keeps_under_key(answer.result))
    cache_.store(*request.idempotency_key, answer.result);
  return answer;
}

std::vector<EventEnvelope> WorkspaceExecutor::drain_workspace_events() { return events_.drain(); }
void WorkspaceExecutor::notify_events(std::function<void()> ring) {
  pending_->notify(std::move(ring));
}
std::vector<ShellEvent> WorkspaceExecutor::poll_shell_events() {
  return shells_.poll_shell_events();
}
std::vector<ShellDescriptor> WorkspaceExecutor::list_shells() { return shells_.list_shells(); }
ShellResult<ShellDescriptor> WorkspaceExecutor::ensure_workspace_shell(std::uint16_t cols,
                                                                       std::uint16_t rows) {
  return shells_.ensure_workspace_shell(cols, rows);
}
ShellStatus WorkspaceExecutor::write_active_shell_input(std::vector<std::uint8_t> bytes) {
  return shells_.write_active_shell_input(std::move(bytes));
}
ShellStatus WorkspaceExecutor::resize_active_shell(std::uint16_t cols, std::uint16_t rows) {
  return shells_.resize_active_shell(cols, rows);
}
ShellStatus WorkspaceExecutor::close_active_shell() { return shells_.close_active_shell(); }
ShellStatus WorkspaceExecutor::close_all_shells() { return shells_.close_all_shells(); }

std::shared_ptr<WorkspaceService> new_workspace_service(std::string root, std::string project_id) {
  WorkspaceExecutorOptions options;
  options.project = ProjectRoot{std::move(root), std::move(project_id)};
  options.previewer = [](const ProjectRoot& project, const std::string& path,
                         std::uint32_t max_bytes, protocol::ImageVariant variant,
                         const PreviewLimits& limits) {
    return preview_project_file(project, path, max_bytes, variant, limits);
  };
  return std::make_shared<WorkspaceExecutor>(std::move(options));
}

}  // namespace quillmox::workspace
