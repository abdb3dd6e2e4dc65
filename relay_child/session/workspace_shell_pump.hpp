#pragma once
// The workspace shell pump: every 50 ms it moves the workspace service's pending shell events,
// then its queued workspace events (git progress and the like), to the relay writer, oldest
// first, waiting while the writer's queue is full (events then wait in the service). It ends
// when the writer has gone.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>

#include "relay_child/common/session_queues.hpp"
#include "platform/periodic_timer.hpp"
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
boost::asio::awaitable<bool> pump_workspace_events_once(
    workspace::WorkspaceService& service, platform::QueueSender<RelayOutbound>& outbound);

template <class Clock = std::chrono::steady_clock,
          class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<void> run_workspace_shell_pump(WorkspaceShellPump pump) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  platform::BasicPeriodicTimer<Clock, WaitTraits> timer(executor, pump.period);
  for (;;) {
    boost::asio::awaitable<void> tick = timer.tick();
    co_await std::move(tick);
    boost::asio::awaitable<bool> moved = pump_workspace_events_once(*pump.service, pump.outbound);
    if (!co_await std::move(moved)) co_return;
  }
}

}  // namespace quillmox::relay_child
