#pragma once
// The statistics task of the relay writer (the figures it samples: process_statistics.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/async_queue_tasks.hpp"
#include "platform/periodic_timer.hpp"
#include "protocol/session_records.hpp"
#include "relay_child/agent/process_statistics.hpp"

namespace quillmox::relay_child {

// The statistics task of the relay writer: a sample every period (the first at once, a late one
// not made up), handed over through the capacity-1 queue. A sample that ends by an exception
// skips its tick; a closed queue ends the task quietly.
template <class Clock = std::chrono::steady_clock,
          class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<void> run_cli_statistics(
    std::string process_name, std::optional<std::uint32_t> agent_pid,
    platform::QueueSender<protocol::CliStatus> cli_status_queue,
    CliStatisticsSettings settings = {}) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  platform::BasicPeriodicTimer<Clock, WaitTraits> timer(executor, settings.period);
  for (;;) {
    boost::asio::awaitable<void> tick = timer.tick();
    co_await std::move(tick);
    std::optional<protocol::CliStatus> sample;
    try {
      boost::asio::awaitable<protocol::CliStatus> taken =
          settings.sample(process_name, agent_pid, settings.gap);
      sample = co_await std::move(taken);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: end the task
    } catch (...) {
      // The sample ended abnormally: skip this tick.
    }
    if (!sample) continue;
    boost::asio::awaitable<platform::SendResult<protocol::CliStatus>> send =
        cli_status_queue.send(std::move(*sample));
    platform::SendResult<protocol::CliStatus> sent = co_await std::move(send);
    if (!sent.sent()) co_return;
  }
}

}  // namespace quillmox::relay_child
