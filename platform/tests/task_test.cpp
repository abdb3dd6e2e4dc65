/*
 * Runs coroutines as tasks on a runtime and checks how their handles report an end, a time limit,
 * a cancellation and being dropped. The test thread stays outside the runtime: it spawns a task on
 * the executor, then blocks in `wait` until an outcome arrives or the limit passes. Tasks that
 * must stay suspended wait on a queue used as a gate, and sending one element lets them finish. A
 * shared atomic counts cancelled waits, so a test can tell a normal end from an interrupted one.
 */
#include "platform/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/async_queue.hpp"
#include "platform/async_queue_tasks.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_tasks.hpp"
#include "platform/tests/async_test_helpers.hpp"

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::runtime_with;
using testing::sleep_for;

asio::awaitable<std::string> value_after(std::chrono::milliseconds delay, std::string value) {
  asio::awaitable<void> sleep = sleep_for(delay);
  co_await std::move(sleep);
  co_return value;
}

asio::awaitable<int> fails() {
  throw std::runtime_error("task failed");
  // Unreachable, but a co_return makes this function a coroutine. The exception therefore comes
  // out where the task is awaited, not from the call that creates it.
  co_return 0;
}

// Waits for an element of `gate`, counting the wait's cancellation.
asio::awaitable<void> wait_on(QueueReceiver<int> gate,
                              std::shared_ptr<std::atomic<int>> cancelled) {
  try {
    asio::awaitable<std::optional<int>> next = gate.receive();
    (void)co_await std::move(next);  // only the wait's cancellation is checked
  } catch (const boost::system::system_error&) {
    cancelled->fetch_add(1);
    // Passing the error on lets the task end as cancelled; swallowing it would make the coroutine
    // return normally, like one whose wait succeeded.
    throw;
  }
}

// An empty result means the limit ran out; otherwise the outcome holds a value, an error or the
// cancelled mark. The task is taken by reference, so the same handle can be waited on again.
template <class T>
std::optional<TaskOutcome<T>> wait(Runtime& runtime, TaskHandle<T>& task,
                                   std::chrono::milliseconds limit) {
  return runtime.block_on(task.wait_for(limit));
}

TEST(TaskHandle, GivesTheValueOrTheEscapedException) {
  auto runtime = runtime_with(2);
  auto done = TaskHandle<std::string>::spawn(runtime->executor(), value_after(1ms, "done"));
  auto ended = wait(*runtime, done, 20s);
  ASSERT_TRUE(ended && ended->value);
  EXPECT_EQ(*ended->value, "done");
  EXPECT_FALSE(ended->error);
  EXPECT_FALSE(ended->cancelled);

  auto failing = TaskHandle<int>::spawn(runtime->executor(), fails());
  auto failed = wait(*runtime, failing, 20s);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->value);
  ASSERT_TRUE(failed->error);
  EXPECT_THROW(std::rethrow_exception(failed->error), std::runtime_error);
}

TEST(TaskHandle, AWaitThatRunsOutLeavesTheTaskRunning) {
  auto runtime = runtime_with(2);
  auto gate = AsyncQueue<int>::unbounded();
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto task =
      TaskHandle<void>::spawn(runtime->executor(), wait_on(std::move(gate.receiver), cancelled));
  // Nothing has been sent, so the 50 ms run out. The count of 0 at the end shows that giving up on
  // this wait did not cancel the receive inside the task.
  EXPECT_FALSE(wait(*runtime, task, 50ms));
  gate.sender.try_send(1);
  auto ended = wait(*runtime, task, 20s);
  ASSERT_TRUE(ended && ended->value);
  EXPECT_EQ(cancelled->load(), 0);
}

TEST(TaskHandle, CancelStopsTheTaskAtItsWait) {
  auto runtime = runtime_with(2);
  auto gate = AsyncQueue<int>::unbounded();
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto task =
      TaskHandle<void>::spawn(runtime->executor(), wait_on(std::move(gate.receiver), cancelled));
  // Besides checking that the task is still pending, this gives it time to reach its receive, so
  // the cancellation meets a suspended wait and is counted once.
  EXPECT_FALSE(wait(*runtime, task, 20ms));
  task.cancel();
  auto ended = wait(*runtime, task, 20s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->cancelled);
  EXPECT_FALSE(ended->value);
  EXPECT_EQ(cancelled->load(), 1);
}

TEST(TaskHandle, DroppingTheHandleDoesNotCancel) {
  auto runtime = runtime_with(1);
  auto gate = AsyncQueue<int>::unbounded();
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto finished = AsyncQueue<int>::unbounded();
  // The lambda captures nothing and takes its arguments by value: they live in the coroutine's
  // frame and outlast the scope in which the task is spawned.
  auto watched = [](QueueReceiver<int> gate, std::shared_ptr<std::atomic<int>> cancelled,
                    QueueSender<int> finished) -> asio::awaitable<void> {
    asio::awaitable<void> waiting = wait_on(std::move(gate), std::move(cancelled));
    co_await std::move(waiting);
    // Reached only if the wait ended without an exception, so an element in `finished` proves the
    // task was not cancelled.
    finished.try_send(1);
  };
  {
    auto task = TaskHandle<void>::spawn(
        runtime->executor(), watched(std::move(gate.receiver), cancelled, finished.sender));
  }
  // Leaves time for a cancellation caused by the dropped handle to take effect before the gate
  // opens.
  runtime->block_on(sleep_for(50ms));
  gate.sender.try_send(1);
  auto receive = [](QueueReceiver<int>& queue) -> asio::awaitable<std::optional<int>> {
    asio::awaitable<std::optional<int>> next = queue.receive();
    co_return co_await std::move(next);
  };
  EXPECT_EQ(runtime->block_on(receive(finished.receiver)), std::optional<int>(1));
  EXPECT_EQ(cancelled->load(), 0);
}

}  // namespace
}  // namespace quillmox::platform
