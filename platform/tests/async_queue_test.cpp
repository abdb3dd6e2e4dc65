/*
 * Checks the queue from both ends: threads that block, coroutines that suspend, and try calls that
 * do neither. Two tests run their task on a real Runtime; the other coroutine tests drive a local
 * io_context by hand, where poll() runs a task up to the point where it suspends and a later
 * poll() or run() shows what woke it. Spawned tasks report through Outcome, which separates not
 * finished, failed and finished with a value. Integers sent in rising order make a lost, repeated
 * or reordered element visible.
 */
#include "platform/async_queue.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async_queue_tasks.hpp"
#include "platform/runtime_tasks.hpp"

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;

// Records how a spawned task ended: its value, or that it ended with an exception.
template <class T>
struct Outcome {
  bool done = false;
  bool failed = false;
  std::optional<T> value;
};

// The handler keeps a reference, so the Outcome must outlive the spawned task. On an exception the
// accompanying T is only a filler and is not stored, which leaves `value` empty.
template <class T>
auto record_into(Outcome<T>& outcome) {
  return [&outcome](std::exception_ptr error, T value) {
    outcome.done = true;
    if (error) {
      outcome.failed = true;
    } else {
      outcome.value = std::move(value);
    }
  };
}

// Takes elements until receive() gives nothing, which happens once the senders are gone and the
// queue is drained. A test that keeps a sender alive therefore never sees this task finish.
asio::awaitable<std::vector<int>> drain_slowly(QueueReceiver<int> receiver) {
  std::vector<int> received;
  for (;;) {
    asio::awaitable<std::optional<int>> next = receiver.receive();
    std::optional<int> value = co_await std::move(next);
    if (!value) break;
    received.push_back(*value);
    // Slow consumer: give the producer every chance to run ahead between elements.
    asio::awaitable<void> yield =
        asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Posting to the task's own executor puts its continuation behind work that is already queued
    // there.
    co_await std::move(yield);
  }
  co_return received;
}

TEST(AsyncQueue, ThreadSendsThousandThroughCapacity256ToSlowTaskInOrder) {
  auto runtime = Runtime::build({.workers = 2});
  ASSERT_TRUE(runtime);
  auto queue = AsyncQueue<int>::bounded(256);
  std::promise<SendResult<int>> at_capacity;
  std::future<SendResult<int>> at_capacity_result = at_capacity.get_future();
  // The thread owns the only sender. When its function ends the sender is destroyed, which is what
  // lets drain_slowly finish and block_on return.
  std::thread producer([sender = std::move(queue.sender), &at_capacity]() mutable {
    for (int i = 0; i < 256; ++i) sender.blocking_send(i);
    // The queue holds 0 to 255 here, so 256 is refused. The next loop starts at 256 again, and the
    // received sequence has neither a gap nor a duplicate.
    at_capacity.set_value(sender.try_send(256));
    for (int i = 256; i < 1000; ++i) sender.blocking_send(i);
  });
  // Waiting for this result before block_on starts the consumer is what guarantees a full queue at
  // the try_send.
  SendResult<int> full = at_capacity_result.get();  // the consumer has not started yet
  EXPECT_EQ(full.status, SendStatus::kFull);
  EXPECT_EQ(full.returned, 256);

  std::vector<int> received = (*runtime)->block_on(drain_slowly(std::move(queue.receiver)));
  producer.join();
  ASSERT_EQ(received.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(received[i], i);
}

// With capacity 2, "c" is refused while "a" and "b" are queued. Taking "a" lowers the count to 1
// and frees the place that the second attempt at "c" uses.
TEST(AsyncQueue, TrySendOnAFullQueueHandsTheElementBack) {
  auto queue = AsyncQueue<std::string>::bounded(2);
  EXPECT_TRUE(queue.sender.try_send("a").sent());
  EXPECT_TRUE(queue.sender.try_send("b").sent());
  SendResult<std::string> refused = queue.sender.try_send("c");
  EXPECT_EQ(refused.status, SendStatus::kFull);
  EXPECT_EQ(refused.returned, "c");
  EXPECT_EQ(queue.sender.queued(), 2U);

  TryReceiveResult<std::string> first = queue.receiver.try_receive();
  EXPECT_EQ(first.status, ReceiveStatus::kReceived);
  EXPECT_EQ(first.value, "a");
  EXPECT_EQ(queue.sender.queued(), 1U);
  EXPECT_TRUE(queue.sender.try_send("c").sent());
  EXPECT_EQ(queue.receiver.try_receive().value, "b");
  EXPECT_EQ(queue.receiver.try_receive().value, "c");
  // The sender is still alive, so a drained queue reports kEmpty and not kClosed.
  EXPECT_EQ(queue.receiver.try_receive().status, ReceiveStatus::kEmpty);
}

// Nothing is received until all 10000 elements are in, so no place is freed along the way; the
// second loop then checks their order.
TEST(AsyncQueue, UnboundedQueueNeverRefuses) {
  auto queue = AsyncQueue<int>::unbounded();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(queue.sender.try_send(i).sent());
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(queue.receiver.try_receive().value, i);
}

// The queue has a free place, so the refusal can only come from the calling thread being a runtime
// worker. The element is handed back and nothing is queued.
TEST(AsyncQueue, BlockingSendIsRefusedOnARuntimeThread) {
  auto runtime = Runtime::build({.workers = 1});
  ASSERT_TRUE(runtime);
  auto queue = AsyncQueue<int>::bounded(1);
  // The sender is a parameter and not a capture, so it lives in the coroutine's frame and does not
  // depend on the lambda object.
  auto attempt = [](QueueSender<int> sender) -> asio::awaitable<SendResult<int>> {
    co_return sender.blocking_send(7);
  };
  asio::awaitable<SendResult<int>> task = attempt(queue.sender);
  SendResult<int> result = (*runtime)->block_on(std::move(task));
  EXPECT_EQ(result.status, SendStatus::kOnRuntimeThread);
  EXPECT_EQ(result.returned, 7);
  EXPECT_EQ(queue.receiver.try_receive().status, ReceiveStatus::kEmpty);
}

enum class ConsumerEnd { kClose, kDestroy };

class ConsumerGone : public testing::TestWithParam<ConsumerEnd> {};

// Element 1 fills the single place, so the task's 2 and the thread's 3 both have to wait. Closing
// or destroying the receiver must end both sends with kClosed and give each its own element back.
TEST_P(ConsumerGone, WakesBlockedSendersAndHandsTheirElementsBack) {
  asio::io_context io;
  auto queue = AsyncQueue<int>::bounded(1);
  // Held by pointer so that the kDestroy case can end the receiver's life in the middle of the
  // test.
  auto receiver = std::make_unique<QueueReceiver<int>>(std::move(queue.receiver));
  ASSERT_TRUE(queue.sender.try_send(1).sent());

  Outcome<SendResult<int>> task_send;
  asio::awaitable<SendResult<int>> send = queue.sender.send(2);
  asio::co_spawn(io, std::move(send), record_into(task_send));
  io.poll();
  ASSERT_FALSE(task_send.done);  // suspended on the full queue

  std::promise<SendResult<int>> thread_result;
  std::future<SendResult<int>> thread_send = thread_result.get_future();
  // Nothing waits for this thread to be blocked before the consumer goes. If it calls later, it
  // finds the queue closed, and the expected result is the same.
  std::thread blocked([sender = queue.sender, &thread_result]() mutable {
    thread_result.set_value(sender.blocking_send(3));
  });

  if (GetParam() == ConsumerEnd::kClose) {
    receiver->close();
  } else {
    receiver.reset();
  }
  // Resumes the suspended send, whose wake-up is only queued on the context until it runs.
  io.run();
  blocked.join();

  ASSERT_TRUE(task_send.done);
  ASSERT_FALSE(task_send.failed);
  EXPECT_EQ(task_send.value->status, SendStatus::kClosed);
  EXPECT_EQ(task_send.value->returned, 2);
  SendResult<int> from_thread = thread_send.get();
  EXPECT_EQ(from_thread.status, SendStatus::kClosed);
  EXPECT_EQ(from_thread.returned, 3);
  EXPECT_EQ(queue.sender.try_send(4).status, SendStatus::kClosed);
  if (receiver) {  // closed, not gone: what was queued is still delivered
    EXPECT_EQ(receiver->try_receive().value, 1);
    EXPECT_EQ(receiver->try_receive().status, ReceiveStatus::kClosed);
  }
}

INSTANTIATE_TEST_SUITE_P(EitherWay, ConsumerGone,
                         testing::Values(ConsumerEnd::kClose, ConsumerEnd::kDestroy));

// Closing depends on the last copy of the sender, not on the first one to go. The drain is already
// waiting when 1 and 2 arrive; it takes both, waits again while `second` lives, and ends with {1,
// 2} after the reset.
TEST(AsyncQueue, LastSenderGoneLetsTheConsumerDrainThenSeeClosed) {
  asio::io_context io;
  auto queue = AsyncQueue<int>::bounded(4);
  Outcome<std::vector<int>> drained;
  asio::awaitable<std::vector<int>> drain = drain_slowly(std::move(queue.receiver));
  asio::co_spawn(io, std::move(drain), record_into(drained));
  io.poll();
  auto second = std::make_unique<QueueSender<int>>(queue.sender);
  ASSERT_TRUE(second->try_send(1).sent());
  ASSERT_TRUE(queue.sender.try_send(2).sent());
  { QueueSender<int> gone = std::move(queue.sender); }
  io.poll();
  EXPECT_FALSE(drained.done);  // one copy is still alive
  second.reset();
  io.run();
  ASSERT_TRUE(drained.done);
  EXPECT_EQ(drained.value, (std::vector<int>{1, 2}));
}

// An element that arrives just before the cancellation must not vanish with the failed receive.
// Each round sends its own number and takes it back with try_receive, so a loss shows in the round
// where it happens.
TEST(AsyncQueue, CancelledReceiveLeavesTheElementQueued) {
  asio::io_context io;
  auto queue = AsyncQueue<int>::bounded(4);
  for (int round = 0; round < 2000; ++round) {
    asio::cancellation_signal cancel;
    Outcome<std::optional<int>> receive;
    asio::awaitable<std::optional<int>> waiting = queue.receiver.receive();
    asio::co_spawn(io, std::move(waiting),
                   asio::bind_cancellation_slot(cancel.slot(), record_into(receive)));
    io.poll();
    ASSERT_FALSE(receive.done);
    // The element arrives and the race is lost before the receive resumes. Both happen on the
    // context's thread, as a race's winner cancels its losers.
    asio::post(io, [&] {
      // The order matters: the send wakes the receive first, and the cancellation follows in the
      // same handler, before the receive can resume.
      queue.sender.try_send(round);
      cancel.emit(asio::cancellation_type::all);
    });
    io.poll();
    // The finished receive leaves the context without work, which stops it; without the restart
    // the next round's poll() would run nothing.
    io.restart();
    ASSERT_TRUE(receive.done);
    EXPECT_TRUE(receive.failed);
    ASSERT_EQ(queue.receiver.try_receive().value, round);
  }
}

// One wake-up over several queues (a null one not watched): it ends at once, or as an element
// arrives or a queue loses its last sender, or with its cancellation as the value, and it never
// takes an element.
TEST(AsyncQueue, WaitForAnyEndsOnTheFirstQueueWithSomethingAndTakesNothing) {
  struct Queues {
    AsyncQueue<int> numbers = AsyncQueue<int>::bounded(2);
    AsyncQueue<std::string> texts = AsyncQueue<std::string>::unbounded();
  };
  using Step = std::function<void(Queues&, asio::cancellation_signal&)>;
  const Step nothing = [](Queues&, asio::cancellation_signal&) {};
  const Step text = [](Queues& q, asio::cancellation_signal&) {
    ASSERT_TRUE(q.texts.sender.try_send("t").sent());
  };
  const Step numbers_gone = [](Queues& q, asio::cancellation_signal&) {
    QueueSender<int> gone = std::move(q.numbers.sender);
  };
  const Step cancel = [](Queues&, asio::cancellation_signal& signal) {
    signal.emit(asio::cancellation_type::all);
  };
  // `text_left` and `numbers` describe the queues after the wait. In "the last sender goes", for
  // example, the wait ends with kDone, no text is queued and the numbers queue reports kClosed.
  struct Case {
    const char* what;
    Step before;  // before the wait starts
    Step during;  // once it waits
    WaitEnd end;
    bool text_left;
    ReceiveStatus numbers;
  };
  const Case cases[] = {
      {"an element already there", text, nothing, WaitEnd::kDone, true, ReceiveStatus::kEmpty},
      {"an element arrives", nothing, text, WaitEnd::kDone, true, ReceiveStatus::kEmpty},
      {"the last sender goes", nothing, numbers_gone, WaitEnd::kDone, false,
       ReceiveStatus::kClosed},
      {"cancelled", nothing, cancel, WaitEnd::kCancelled, false, ReceiveStatus::kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Queues q;
    asio::cancellation_signal signal;
    c.before(q, signal);
    Outcome<WaitEnd> waited;
    QueueReceiver<int>* not_watched = nullptr;
    asio::awaitable<WaitEnd> wait =
        wait_for_any(&q.numbers.receiver, not_watched, &q.texts.receiver);
    asio::co_spawn(io, std::move(wait),
                   asio::bind_cancellation_slot(signal.slot(), record_into(waited)));
    // Starts the wait. With a text queued beforehand it already ends here; in the other cases it
    // suspends until `during` acts.
    io.poll();
    c.during(q, signal);
    io.poll();
    ASSERT_TRUE(waited.done);
    ASSERT_FALSE(waited.failed);
    EXPECT_EQ(waited.value, c.end);
    // Finding the text still queued proves that the wait only reported it.
    EXPECT_EQ(q.texts.receiver.try_receive().value.has_value(), c.text_left);
    EXPECT_EQ(q.numbers.receiver.try_receive().status, c.numbers);
  }
}

// The queue outlives both contexts, so a waiter left behind by a destroyed task would show. The
// dead receive must not take 1, and the dead send must not add 2: after 1 the queue is empty, and
// 3 fits into its single place.
TEST(AsyncQueue, DestroyedWaitingTasksTakeAndAddNothing) {
  auto queue = AsyncQueue<int>::bounded(1);
  {
    asio::io_context io;
    asio::awaitable<std::optional<int>> receive = queue.receiver.receive();
    asio::co_spawn(io, std::move(receive), asio::detached);
    io.poll();
  }  // the suspended receive's frame is destroyed with its context
  ASSERT_TRUE(queue.sender.try_send(1).sent());
  {
    asio::io_context io;
    asio::awaitable<SendResult<int>> send = queue.sender.send(2);
    asio::co_spawn(io, std::move(send), asio::detached);
    io.poll();
  }
  EXPECT_EQ(queue.receiver.try_receive().value, 1);
  EXPECT_EQ(queue.receiver.try_receive().status, ReceiveStatus::kEmpty);
  EXPECT_TRUE(queue.sender.try_send(3).sent());
  EXPECT_EQ(queue.receiver.try_receive().value, 3);
}

}  // namespace
}  // namespace quillmox::platform
