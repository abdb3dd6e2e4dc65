/*
 * Drives run_on by sending a coroutine to a fresh strand and waiting for it from the caller's
 * executor. One test checks that the value comes back, and the others let a race cancel the caller
 * so that the cancellation has to cross to the strand.
 */
#include "platform/run_on.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/race.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_tasks.hpp"
#include "platform/tests/async_test_helpers.hpp"

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::runtime_with;
using testing::sleep_for;

asio::awaitable<int> after_a_hop(int value) {
  // The post suspends the task and queues its resumption on its own executor, so it cannot finish
  // in the same step in which it starts.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> at_once_value(int value) { co_return value; }

asio::awaitable<int> on_own_strand(int value) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, after_a_hop(value));
}

TEST(RunOn, GivesTheValueOfTheTaskRunOnTheOtherExecutor) {
  auto runtime = runtime_with(2);
  EXPECT_EQ(runtime->block_on(on_own_strand(7)), 7);
}

TEST(RunOn, ACancellationReachesTheTaskOnItsExecutor) {
  auto runtime = runtime_with(2);
  auto strand_sleep = []() -> asio::awaitable<int> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await run_on(strand, []() -> asio::awaitable<int> {
      co_await sleep_for(1h);
      co_return 1;
    }());
    co_return 1;
  };
  // Branch 1 wins after 50 ms. A race ends only once its started branches have, so a cancellation
  // that stopped at run_on would hold block_on for the full hour.
  auto result = runtime->block_on(race(strand_sleep(), sleep_for(50ms)));
  EXPECT_EQ(result.index(), 1u);  // the race ends: the hour-long task was cancelled
}

// Cancellations that arrive while the task is just ending (a stress for the address sanitizer;
// the window is narrow, so a pass is no proof).
TEST(RunOn, ACancellationRacingTheTasksEndIsSafe) {
  auto runtime = runtime_with(4);
  int finished = 0;
  for (int round = 0; round < 3000; ++round) {
    // The second branch ends without suspending, which puts the cancellation close to the strand
    // task's start, hop and end. Either branch may win a round.
    auto result = runtime->block_on(race(on_own_strand(round), at_once_value(-1)));
    finished += result.index() == 0 ? 1 : 0;
  }
  SUCCEED() << finished << " rounds won by the task";
}

}  // namespace
}  // namespace quillmox::platform
