#pragma once
// The workspace service of one project: the app's requests checked (project, deadline, stored
// answer), routed to the file, git and shell operations, answered and, with an idempotency key,
// kept; git progress queued as workspace events; the project's shells.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "protocol/workspace/file_preview.hpp"
#include "workspace/events_pending.hpp"
#include "workspace/executor/event_queue.hpp"
#include "workspace/executor/idempotency_cache.hpp"
#include "workspace/git/git_runner.hpp"
#include "workspace/preview/file_preview.hpp"
#include "workspace/project_root.hpp"
#include "workspace/service.hpp"
#include "workspace/shells/shell_manager.hpp"

namespace quillmox::workspace {

// Unix milliseconds, none before 1970.
using WallClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_unix_ms();

// The file preview: project, path, byte limit, variant and limits.
using FilePreviewer = std::function<WorkspaceResult<protocol::FilePreview>(
    const ProjectRoot&, const std::string&, std::uint32_t, protocol::ImageVariant,
    const PreviewLimits&)>;

struct WorkspaceExecutorOptions {
  ProjectRoot project;
  // What git and the shells start from; absent: this process's environment.
  std::optional<platform::Environment> environment;
  ShellLauncher launcher = pty_shell_launcher();
  WallClock wall_clock = system_unix_ms;
  MonotonicClock monotonic_clock = [] { return std::chrono::steady_clock::now(); };
  // Absent: read_file answers unsupported (the tests' stand-ins).
  FilePreviewer previewer;
};

inline constexpr std::string_view kRequestTimedOutText = "workspace request timed out";
inline constexpr std::string_view kInvalidRefText = "invalid ref";
inline constexpr std::string_view kInvalidTagText = "invalid tag";
inline constexpr std::string_view kShellSyncRefusedText =
    "shell synchronization requires terminal_stream_v2";
inline constexpr std::string_view kPreviewUnavailableText =
    "file preview is not available in this build";

class WorkspaceExecutor final : public WorkspaceService {
 public:
  explicit WorkspaceExecutor(WorkspaceExecutorOptions options);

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

  const ProjectRoot& files() const noexcept { return files_; }
  const GitContext& git() const noexcept { return git_; }
  ShellManager& shells() noexcept { return shells_; }
  IdempotencyCache& idempotency_cache() noexcept { return cache_; }
  WorkspaceEventQueue& events() noexcept { return events_; }
  std::optional<std::uint64_t> wall_unix_ms() const { return options_.wall_clock(); }
  const FilePreviewer& previewer() const noexcept { return options_.previewer; }

 private:
  WorkspaceExecutorOptions options_;
  const std::string root_;
  const std::string project_id_;
  const ProjectRoot files_;
  const GitContext git_;
  const SharedEventsPending pending_ = std::make_shared<EventsPending>();
  ShellManager shells_;
  IdempotencyCache cache_;
  WorkspaceEventQueue events_;
};

// The operation of one request, routed; every failure is an answer.
protocol::WorkspaceResult route_workspace_operation(WorkspaceExecutor& service,
                                                    const protocol::WorkspaceRequest& operation);

// The service the relay child serves its project with.
std::shared_ptr<WorkspaceService> new_workspace_service(std::string root, std::string project_id);

}  // namespace quillmox::workspace
