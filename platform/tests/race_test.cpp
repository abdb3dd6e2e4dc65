#include "platform/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async_queue.hpp"
#include "platform/async_queue_tasks.hpp"
#include "platform/ctrl_c.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_tasks.hpp"
#include "platform/tests/async_test_helpers.hpp"

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::runtime_with;
using testing::sleep_for;

// Sleeps an hour unless cancelled; records that the cancellation arrived.
asio::awaitable<int> hour_then(int value, bool& cancelled) {
  try {
    asio::awaitable<void> sleep = sleep_for(1h);
    co_await std::move(sleep);
  } catch (const boost::system::system_error& error) {
    cancelled = error.code() == asio::error::operation_aborted;
    throw;
  }
  co_return value;
}

asio::awaitable<std::string> at_once(std::string value) { co_return value; }

asio::awaitable<int> fails() {
  throw std::runtime_error("branch failed");
  co_return 0;
}

TEST(Race, TheFirstToFinishWinsAndTheOthersAreCancelled) {
  auto runtime = runtime_with(2);
  bool first_cancelled = false;
  bool third_cancelled = false;
  auto result = runtime->block_on(
      race(hour_then(1, first_cancelled), at_once("winner"), hour_then(3, third_cancelled)));
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<1>(result), "winner");
  EXPECT_TRUE(first_cancelled);   // it had started: cancelled while it waited
  EXPECT_FALSE(third_cancelled);  // it had not started: it never runs

  bool loser_cancelled = false;
  // Long enough for the loser to have started on a loaded machine; a branch that never started
  // is not cancelled, it just never runs.
  auto two = runtime->block_on(race(sleep_for(500ms), hour_then(2, loser_cancelled)));
  EXPECT_EQ(two.index(), 0u);  // a void branch wins with std::monostate
  EXPECT_TRUE(loser_cancelled);
}

TEST(Race, AWinnerThatFailsMakesTheRaceFail) {
  auto runtime = runtime_with(2);
  bool cancelled = false;
  EXPECT_THROW(runtime->block_on(race(hour_then(2, cancelled), fails())), std::runtime_error);
  EXPECT_TRUE(cancelled);
}

struct BranchTrace {
  bool started = false;
  bool finished = false;
};

// Waits an hour; once cancelled, still takes a while (not cancellable) before it ends.
asio::awaitable<void> hour_then_slow_end(std::shared_ptr<BranchTrace> trace) {
  trace->started = true;
  try {
    asio::awaitable<void> sleep = sleep_for(1h);
    co_await std::move(sleep);
  } catch (const boost::system::system_error&) {}
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  asio::awaitable<void> ending = sleep_for(100ms);
  co_await std::move(ending);
  trace->finished = true;
}

asio::awaitable<void> inner_race(std::shared_ptr<BranchTrace> a, std::shared_ptr<BranchTrace> b) {
  auto inner = race(hour_then_slow_end(std::move(a)), hour_then_slow_end(std::move(b)));
  co_await std::move(inner);
}

// The caller of a cancelled race unwinds when the race ends: no branch may still be running then.
TEST(Race, ACancelledRaceEndsOnlyOnceItsBranchesHave) {
  auto runtime = runtime_with(2);
  auto a = std::make_shared<BranchTrace>();
  auto b = std::make_shared<BranchTrace>();
  auto outer = runtime->block_on(race(inner_race(a, b), sleep_for(300ms)));
  EXPECT_EQ(outer.index(), 1u);
  EXPECT_TRUE(a->started || b->started);
  EXPECT_EQ(a->finished, a->started);
  EXPECT_EQ(b->finished, b->started);
}

asio::awaitable<std::vector<int>> receive_against_timers(QueueReceiver<int> receiver,
                                                         int& timer_wins) {
  std::vector<int> received;
  for (;;) {
    auto round = race(receiver.receive(), sleep_for(std::chrono::microseconds(50)), sleep_for(1h));
    auto outcome = co_await std::move(round);
    if (outcome.index() != 0) {
      ++timer_wins;
      continue;
    }
    std::optional<int> value = std::get<0>(outcome);
    if (!value) co_return received;
    received.push_back(*value);
  }
}

TEST(Race, AReceiveThatLosesToATimerKeepsItsElement) {
  auto runtime = runtime_with(4);
  auto queue = AsyncQueue<int>::bounded(8);
  constexpr int kCount = 3000;
  std::thread producer([sender = std::move(queue.sender)]() mutable {
    for (int i = 0; i < kCount; ++i) {
      sender.blocking_send(i);
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  int timer_wins = 0;
  std::vector<int> received =
      runtime->block_on(receive_against_timers(std::move(queue.receiver), timer_wins));
  producer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
  // How many rounds the timers won depends on the machine's load; the element count is the point.
  RecordProperty("timer_wins", timer_wins);
}

asio::awaitable<std::size_t> receive_two_queues(QueueReceiver<int> a, QueueReceiver<int> b) {
  std::size_t received = 0;
  bool a_open = true;
  bool b_open = true;
  while (a_open || b_open) {
    auto never_if = [](bool open, QueueReceiver<int>& q) -> asio::awaitable<std::optional<int>> {
      if (!open) co_await sleep_for(1h);
      co_return co_await q.receive();
    };
    auto outcome = co_await race_any(never_if(a_open, a), never_if(b_open, b),
                                     sleep_for(std::chrono::microseconds(50)), sleep_for(1h));
    if (outcome.index() == 0) {
      if (std::get<0>(outcome)) ++received;
      else a_open = false;
    } else if (outcome.index() == 1) {
      if (std::get<1>(outcome)) ++received;
      else b_open = false;
    }
  }
  co_return received;
}

TEST(Race, ManyBranchesOnOneStrandLoseNoElement) {
  auto runtime = runtime_with(4);
  auto a = AsyncQueue<int>::bounded(4);
  auto b = AsyncQueue<int>::bounded(4);
  constexpr int kCount = 2000;
  auto produce = [](QueueSender<int> sender) {
    for (int i = 0; i < kCount; ++i) sender.blocking_send(i);
  };
  std::thread pa(produce, std::move(a.sender));
  std::thread pb(produce, std::move(b.sender));
  const std::size_t received =
      runtime->block_on(receive_two_queues(std::move(a.receiver), std::move(b.receiver)));
  pa.join();
  pb.join();
  EXPECT_EQ(received, 2u * kCount);
}

TEST(CtrlC, ASigintIsKeptForTheNextWaitEvenAfterALostRace) {
  auto runtime = runtime_with(2);
  CtrlC ctrl_c(runtime->executor());
  auto lost = runtime->block_on(race(ctrl_c.pressed(), sleep_for(1ms)));
  EXPECT_EQ(lost.index(), 1u);

  std::raise(SIGINT);  // caught: nobody waits, so it waits for the next wait
  auto pressed = runtime->block_on(race(ctrl_c.pressed(), sleep_for(1h)));
  EXPECT_EQ(pressed.index(), 0u);
}

// A press whose wait completed in a race that the other branch won in the same instant must not
// be lost with that branch's result: every later wait sees it.
TEST(CtrlC, APressStaysForEveryLaterWait) {
  auto runtime = runtime_with(2);
  CtrlC ctrl_c(runtime->executor());
  std::raise(SIGINT);
  runtime->block_on(ctrl_c.pressed());
  for (int wait = 0; wait < 2; ++wait) {
    auto again = runtime->block_on(race(ctrl_c.pressed(), sleep_for(1h)));
    EXPECT_EQ(again.index(), 0u);
  }
}

}  // namespace
}  // namespace quillmox::platform
