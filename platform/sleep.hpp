#pragma once
// Timer waits for coroutines on the runtime; a cancelled wait ends with operation_aborted.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace quillmox::platform {

inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  boost::asio::awaitable<void> wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  boost::asio::awaitable<void> wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

// Never completes unless cancelled.
inline boost::asio::awaitable<void> sleep_forever() {
  boost::asio::awaitable<void> wait = sleep_until(std::chrono::steady_clock::time_point::max());
  co_await std::move(wait);
}

}  // namespace quillmox::platform
