#pragma once
// The workspace shell pump's task (workspace_shell_pump.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>
#include <utility>

#include "platform/periodic_timer.hpp"
#include "relay_child/session/workspace_shell_pump.hpp"

namespace quillmox::relay_child {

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
