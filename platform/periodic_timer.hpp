#pragma once
// A timer for periodic tasks: the first tick is due at once, each later one a period after the
// previous one. A tick taken late is not made up: the next one is due a period after it was taken,
// so missed ticks never arrive in a burst.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>

namespace quillmox::platform {

// When the tick after one that was due at `due` is due, if the task came for it at `arrived`:
// on time, a period after `due`; late, a period after the late arrival.
template <class TimePoint, class Duration>
TimePoint next_tick_due(TimePoint due, TimePoint arrived, Duration period) {
  return arrived > due ? arrived + period : due + period;
}

template <class Clock = std::chrono::steady_clock,
          class WaitTraits = boost::asio::wait_traits<Clock>>
class BasicPeriodicTimer {
 public:
  using time_point = typename Clock::time_point;
  using duration = typename Clock::duration;

  BasicPeriodicTimer(boost::asio::any_io_executor executor, duration period)
      : timer_(std::move(executor)), period_(period), due_(Clock::now()) {}

  // Waits for the next tick; cancellation ends the wait with operation_aborted.
  boost::asio::awaitable<void> tick() {
    const time_point arrived = Clock::now();
    if (arrived < due_) {
      timer_.expires_at(due_);
      boost::asio::awaitable<void> wait = timer_.async_wait(boost::asio::use_awaitable);
      co_await std::move(wait);
    }
    due_ = next_tick_due(due_, arrived, period_);
  }

  time_point next_due() const { return due_; }

 private:
  boost::asio::basic_waitable_timer<Clock, WaitTraits> timer_;
  duration period_;
  time_point due_;
};

using PeriodicTimer = BasicPeriodicTimer<>;

}  // namespace quillmox::platform
