#pragma once
// The workspace shell pump: each time the workspace service rings (an event became pending) it
// moves the service's pending shell events, then its queued workspace events (git progress and
// the like), to the relay writer, oldest first, waiting while the writer's queue is full (events
// then wait in the service). It ends when the writer has gone. The pump's task is in
// workspace_shell_pump_tasks.hpp.
#include <memory>

#include "relay_child/common/session_queues.hpp"
#include "platform/asio_fwd.hpp"
#include "platform/wake_signal.hpp"
#include "workspace/service.hpp"

namespace quillmox::relay_child {

struct WorkspaceShellPump {
  std::shared_ptr<workspace::WorkspaceService> service;
  platform::QueueSender<RelayOutbound> outbound;
  // Rung by the service after each event it queues (WorkspaceService::notify_events).
  platform::WakeWaiter pending;
};

// One look: every shell event as `WorkspaceShell`, then every workspace event as a
// `workspace_event` message. False once the queue is closed; what was not sent is dropped.
platform::Awaitable<bool> pump_workspace_events_once(
    workspace::WorkspaceService& service, platform::QueueSender<RelayOutbound>& outbound);

}  // namespace quillmox::relay_child
