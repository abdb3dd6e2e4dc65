#pragma once
// A real service over a test repository, with clocks the test moves and scripted shells.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "workspace/executor/workspace_executor.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::workspace::testing {

struct ManualClocks {
  std::shared_ptr<std::optional<std::uint64_t>> wall_ms =
      std::make_shared<std::optional<std::uint64_t>>(1'700'000'000'000);
  std::shared_ptr<std::chrono::steady_clock::time_point> monotonic =
      std::make_shared<std::chrono::steady_clock::time_point>();

  void advance(std::chrono::seconds by) { *monotonic += by; }
};

// The executor of `project` with git running in `environment`.
std::unique_ptr<WorkspaceExecutor> make_executor(const GitContext& git, const ManualClocks& clocks,
                                                 ShellLauncher launcher = {});

// A request envelope for the service's own project, due long after the clock.
RequestEnvelope request_for(const WorkspaceExecutor& service, std::string request_id,
                            protocol::WorkspaceRequest operation,
                            std::optional<std::string> key = std::nullopt);

}  // namespace quillmox::workspace::testing
