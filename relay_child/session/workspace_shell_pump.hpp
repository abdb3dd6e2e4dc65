#pragma once
// The workspace shell pump: every 50 ms it moves the workspace service's pending shell events,
// then its queued workspace events (git progress and the like), to the relay writer, oldest
// first, waiting while the writer's queue is full (events then wait in the service). It ends
// when the writer has gone. The pump's task is in workspace_shell_pump_tasks.hpp.
#include <chrono>
#include <memory>

#include "relay_child/common/session_queues.hpp"
#include "platform/asio_fwd.hpp"
#include "workspace/service.hpp"

namespace quillmox::relay_child {

inline constexpr std::chrono::milliseconds kWorkspaceShellPumpPeriod{50};

struct WorkspaceShellPump {
  std::shared_ptr<workspace::WorkspaceService> service;
  platform::QueueSender<RelayOutbound> outbound;
  std::chrono::milliseconds period = kWorkspaceShellPumpPeriod;
};

// One tick: every shell event as `WorkspaceShell`, then every workspace event as a
// `workspace_event` message. False once the queue is closed; what was not sent is dropped.
platform::Awaitable<bool> pump_workspace_events_once(
    workspace::WorkspaceService& service, platform::QueueSender<RelayOutbound>& outbound);

}  // namespace quillmox::relay_child
