/*
 * Builds an executor and its request envelopes for tests, driven by clocks the test can move while
 * the executor lives.
 */
#include "workspace/executor/tests/service_fixture.hpp"

#include <utility>

namespace quillmox::workspace::testing {

std::unique_ptr<WorkspaceExecutor> make_executor(const GitContext& git, const ManualClocks& clocks,
                                                 ShellLauncher launcher) {
  WorkspaceExecutorOptions options;
  options.project = git.project;
  options.environment = git.environment;
  if (launcher) options.launcher = std::move(launcher);
  // Copies the shared pointer, not the time, so a later change by the test is seen at the next
  // call, even if the ManualClocks object itself is gone.
  options.wall_clock = [wall = clocks.wall_ms] { return *wall; };
  options.monotonic_clock = [now = clocks.monotonic] { return *now; };
  return std::make_unique<WorkspaceExecutor>(std::move(options));
}

RequestEnvelope request_for(const WorkspaceExecutor& service, std::string request_id,
                            protocol::WorkspaceRequest operation, std::optional<std::string> key) {
  // The deadline of 4'000'000'000'000 lies far past the manual clock's starting 1'700'000'000'000.
  return RequestEnvelope{.request_id = std::move(request_id),
                         .project_id = service.files().project_id,
                         .deadline_unix_ms = 4'000'000'000'000,
                         .idempotency_key = std::move(key),
                         .operation = std::move(operation)};
}

}  // namespace quillmox::workspace::testing
