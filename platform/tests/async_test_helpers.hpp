#pragma once

// Small helpers for tests that run coroutines on a real runtime.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace quillmox::platform::testing {

inline std::unique_ptr<Runtime> runtime_with(unsigned workers) {
  auto runtime = Runtime::build({.workers = workers, .blocking_threads = 1});
  EXPECT_TRUE(runtime);
  return std::move(*runtime);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  boost::asio::awaitable<void> wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace quillmox::platform::testing
