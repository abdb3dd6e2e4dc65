#include "platform/periodic_timer.hpp"

#include "platform/tests/manual_clock.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::ManualClock;
using testing::ManualWaitTraits;

using ManualTimer = BasicPeriodicTimer<ManualClock, ManualWaitTraits>;

TEST(PeriodicTimer, NextTickDueTable) {
  using TimePoint = ManualClock::time_point;
  const TimePoint due(10s);
  struct Case {
    TimePoint arrived;
    TimePoint expected;
  };
  const Case cases[] = {
      {TimePoint(7s), TimePoint(13s)},   // early: waits, then a period after the due time
      {TimePoint(10s), TimePoint(13s)},  // exactly on time
      {TimePoint(11s), TimePoint(14s)},  // late: a period after it was taken
      {TimePoint(25s), TimePoint(28s)},  // several periods late: one tick, no burst
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_tick_due(due, c.arrived, std::chrono::milliseconds(3s)), c.expected)
        << c.arrived.time_since_epoch().count();
  }
}

asio::awaitable<void> take_ticks(ManualTimer& timer, int count, std::atomic<int>& taken) {
  for (int i = 0; i < count; ++i) {
    asio::awaitable<void> tick = timer.tick();
    co_await std::move(tick);
    ++taken;
  }
}

TEST(PeriodicTimer, FiresAtOnceThenEveryPeriodWithoutCatchingUp) {
  asio::io_context io;
  const ManualClock::time_point start = ManualClock::now();
  ManualTimer timer(io.get_executor(), 3s);
  std::atomic<int> taken = 0;

  asio::co_spawn(io, take_ticks(timer, 1, taken), asio::detached);
  io.poll();
  EXPECT_EQ(taken, 1);  // the first tick, with no time passed
  EXPECT_EQ(timer.next_due(), start + 3s);

  // Ten seconds late: one tick at once, the next a period after it.
  ManualClock::set(start + 10s);
  io.restart();
  asio::co_spawn(io, take_ticks(timer, 1, taken), asio::detached);
  io.poll();
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(timer.next_due(), start + 13s);

  // Not yet due: the task waits; a timer that wakes a little after the due time keeps the period.
  io.restart();
  asio::co_spawn(io, take_ticks(timer, 1, taken), asio::detached);
  io.poll();
  EXPECT_EQ(taken, 2);
  ManualClock::set(start + 13s + 1ms);
  io.run();
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(timer.next_due(), start + 16s);
}

TEST(PeriodicTimer, SteadyClockFirstTickIsImmediate) {
  asio::io_context io;
  PeriodicTimer timer(io.get_executor(), std::chrono::hours(1));
  bool ticked = false;
  auto first = [&]() -> asio::awaitable<void> {
    asio::awaitable<void> tick = timer.tick();
    co_await std::move(tick);
    ticked = true;
  };
  asio::co_spawn(io, first(), asio::detached);
  io.run();  // would wait an hour if the first tick were not due at once
  EXPECT_TRUE(ticked);
}

}  // namespace
}  // namespace quillmox::platform
