#pragma once
// Timer waits for coroutines on the runtime. The `_or_cancelled` forms end a cancelled wait with
// WaitEnd::kCancelled (for a race's branch, cancellation.hpp); the others with operation_aborted.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <tuple>

#include "platform/cancellation.hpp"

namespace quillmox::platform {

namespace detail {

// `expiry` is a time point or a duration, as the timer takes it (a duration saturates).
template <class Expiry>
boost::asio::awaitable<WaitEnd> timer_wait(Expiry expiry) {
  // Checked first, without a co_await: once cancelled, Asio throws at the next one.
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return WaitEnd::kCancelled;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, expiry);
  boost::asio::awaitable<std::tuple<boost::system::error_code>> wait =
      timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::tuple<boost::system::error_code> result = co_await std::move(wait);
  co_return std::get<0>(result) ? WaitEnd::kCancelled : WaitEnd::kDone;
}

inline boost::asio::awaitable<void> throwing(boost::asio::awaitable<WaitEnd> wait) {
  const WaitEnd end = co_await std::move(wait);
  if (end == WaitEnd::kCancelled) throw_cancelled();
}

}  // namespace detail

inline boost::asio::awaitable<WaitEnd> sleep_until_or_cancelled(
    std::chrono::steady_clock::time_point deadline) {
  return detail::timer_wait(deadline);
}

inline boost::asio::awaitable<WaitEnd> sleep_for_or_cancelled(
    std::chrono::steady_clock::duration duration) {
  return detail::timer_wait(duration);
}

// Ends only when cancelled.
inline boost::asio::awaitable<WaitEnd> until_cancelled() {
  return sleep_until_or_cancelled(std::chrono::steady_clock::time_point::max());
}

inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  return detail::throwing(sleep_until_or_cancelled(deadline));
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  return detail::throwing(sleep_for_or_cancelled(duration));
}

// Never completes unless cancelled.
inline boost::asio::awaitable<void> sleep_forever() { return detail::throwing(until_cancelled()); }

}  // namespace quillmox::platform
