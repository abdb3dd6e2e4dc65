// The waits whose cancellation is a value, as races' branches: a loser ends with kCancelled
// rather than an exception, a branch that never started never runs, and a race cancelled from
// outside cancels every branch quietly and itself ends with operation_aborted.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async_queue.hpp"
#include "platform/async_queue_tasks.hpp"
#include "platform/cancellation.hpp"
#include "platform/ctrl_c.hpp"
#include "platform/race.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_tasks.hpp"
#include "platform/sleep.hpp"
#include "platform/tests/async_test_helpers.hpp"

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::runtime_with;

// What the waits of one case can use; the queue `empty` never gets an element.
struct Fixture {
  explicit Fixture(const asio::any_io_executor& executor) : ctrl_c(executor) {}
  AsyncQueue<int> empty = AsyncQueue<int>::unbounded();
  CtrlC ctrl_c;
};

using WaitMaker = std::function<asio::awaitable<WaitEnd>(Fixture&)>;

asio::awaitable<WaitEnd> end_of(asio::awaitable<Received<int>> receive) {
  Received<int> received = co_await std::move(receive);
  co_return received.end;
}

struct WaitKind {
  std::string name;
  WaitMaker wait;
};

const std::vector<WaitKind>& wait_kinds() {
  static const std::vector<WaitKind> kinds{
      {"QueueReceive", [](Fixture& f) { return end_of(f.empty.receiver.receive_or_cancelled()); }},
      {"Sleep", [](Fixture&) { return sleep_for_or_cancelled(1h); }},
      {"SleepUntil",
       [](Fixture&) { return sleep_until_or_cancelled(std::chrono::steady_clock::now() + 1h); }},
      {"UntilCancelled", [](Fixture&) { return until_cancelled(); }},
      {"CtrlC", [](Fixture& f) { return f.ctrl_c.pressed(); }},
  };
  return kinds;
}

// Tells `started` once it runs, then waits; keeps how the wait ended. A wait that threw would
// leave `end` empty.
asio::awaitable<WaitEnd> recorded(asio::awaitable<WaitEnd> wait, QueueSender<int> started,
                                  std::optional<WaitEnd>& end) {
  (void)started.try_send(1);
  WaitEnd ended = co_await std::move(wait);
  end = ended;
  co_return ended;
}

// Completes once `count` branches have started.
asio::awaitable<int> after_starts(QueueReceiver<int>& started, int count) {
  for (int i = 0; i < count; ++i) {
    asio::awaitable<Received<int>> wait = started.receive_or_cancelled();
    Received<int> one = co_await std::move(wait);
    EXPECT_TRUE(one.value);
  }
  co_return count;
}

class QuietLoser : public ::testing::TestWithParam<WaitKind> {};

// The other branch wins only once the loser waits, so the loser is always cancelled mid-wait.
TEST_P(QuietLoser, EndsWithTheCancellationAsAValue) {
  auto runtime = runtime_with(2);
  Fixture fixture(runtime->executor());
  auto started = AsyncQueue<int>::unbounded();
  std::optional<WaitEnd> loser_end;
  auto won = runtime->block_on(race(recorded(GetParam().wait(fixture), started.sender, loser_end),
                                    after_starts(started.receiver, 1)));
  ASSERT_EQ(won.index(), 1u);
  ASSERT_TRUE(loser_end);
  EXPECT_EQ(*loser_end, WaitEnd::kCancelled);
}

// Cancelled from outside: the outer race's other branch wins once both inner branches wait.
TEST_P(QuietLoser, ARaceCancelledFromOutsideCancelsEveryBranchQuietly) {
  auto runtime = runtime_with(2);
  Fixture first(runtime->executor());
  auto started = AsyncQueue<int>::unbounded();
  std::optional<WaitEnd> a_end;
  std::optional<WaitEnd> b_end;
  bool inner_aborted = false;
  auto inner = [&]() -> asio::awaitable<void> {
    try {
      auto both = race(recorded(GetParam().wait(first), started.sender, a_end),
                       recorded(sleep_for_or_cancelled(1h), started.sender, b_end));
      co_await std::move(both);
    } catch (const boost::system::system_error& error) {
      inner_aborted = error.code() == asio::error::operation_aborted;
      throw;
    }
  };
  auto won = runtime->block_on(race(inner(), after_starts(started.receiver, 2)));
  ASSERT_EQ(won.index(), 1u);
  EXPECT_TRUE(inner_aborted);
  ASSERT_TRUE(a_end);
  ASSERT_TRUE(b_end);
  EXPECT_EQ(*a_end, WaitEnd::kCancelled);
  EXPECT_EQ(*b_end, WaitEnd::kCancelled);
}

INSTANTIATE_TEST_SUITE_P(Waits, QuietLoser, ::testing::ValuesIn(wait_kinds()),
                         [](const auto& info) { return info.param.name; });

struct ReadyCase {
  std::string name;
  bool first_ready;
  bool second_ready;
  std::size_t winner;
};

class BothQueues : public ::testing::TestWithParam<ReadyCase> {};

// Two receives on one strand: the first branch that is ready wins; a branch that finds its race
// decided before it starts never runs and so keeps its queue's element.
TEST_P(BothQueues, TheFirstReadyWinsAndTheOtherKeepsItsElement) {
  const ReadyCase& c = GetParam();
  auto runtime = runtime_with(2);
  auto a = AsyncQueue<int>::unbounded();
  auto b = AsyncQueue<int>::unbounded();
  auto third = AsyncQueue<int>::unbounded();
  if (c.first_ready) {
    ASSERT_TRUE(a.sender.try_send(1).sent());
  }
  if (c.second_ready) {
    ASSERT_TRUE(b.sender.try_send(2).sent());
  }
  if (!c.first_ready && !c.second_ready) {
    ASSERT_TRUE(third.sender.try_send(3).sent());
  }
  auto won = runtime->block_on(race_any(a.receiver.receive_or_cancelled(),
                                        b.receiver.receive_or_cancelled(),
                                        third.receiver.receive_or_cancelled()));
  ASSERT_EQ(won.index(), c.winner);
  const int expected[] = {1, 2, 3};
  Received<int> winner = std::visit([](auto& r) { return std::move(r); }, won);
  EXPECT_EQ(winner.end, WaitEnd::kDone);
  EXPECT_EQ(winner.value, expected[c.winner]);
  // The loser that was ready kept its element.
  if (c.first_ready && c.winner != 0) {
    EXPECT_EQ(a.receiver.try_receive().value, 1);
  }
  if (c.second_ready && c.winner != 1) {
    EXPECT_EQ(b.receiver.try_receive().value, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BothQueues,
                         ::testing::Values(ReadyCase{"FirstReady", true, false, 0},
                                           ReadyCase{"SecondReady", false, true, 1},
                                           ReadyCase{"BothReady", true, true, 0},
                                           ReadyCase{"NeitherReady", false, false, 2}),
                         [](const auto& info) { return info.param.name; });

// The throwing forms keep ending a cancelled wait with operation_aborted.
TEST(ThrowingWaits, ACancelledWaitStillEndsItsCoroutine) {
  auto runtime = runtime_with(2);
  auto started = AsyncQueue<int>::unbounded();
  auto empty = AsyncQueue<int>::unbounded();
  int aborted = 0;
  bool went_on = false;
  auto waits = [&]() -> asio::awaitable<void> {
    (void)started.sender.try_send(1);
    try {
      asio::awaitable<void> sleep = sleep_for(1h);
      co_await std::move(sleep);
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) ++aborted;
    }
    try {
      asio::awaitable<std::optional<int>> receive = empty.receiver.receive();
      (void)co_await std::move(receive);
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) ++aborted;
    }
    asio::awaitable<void> forever = sleep_forever();
    co_await std::move(forever);
    went_on = true;
  };
  auto won = runtime->block_on(race(waits(), after_starts(started.receiver, 1)));
  EXPECT_EQ(won.index(), 1u);
  EXPECT_EQ(aborted, 2);  // the cancelled sleep and, at once, the receive after it
  EXPECT_FALSE(went_on);
}

}  // namespace
}  // namespace quillmox::platform
