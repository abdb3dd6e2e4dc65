#pragma once
// A task started on the runtime that its owner can cancel, or wait for with a time limit.
//
// The task runs as one branch of a race against its stop signal, so cancelling it goes through
// the race's strand-safe cancellation (race.hpp) rather than a signal emitted from another
// thread. Dropping the handle neither cancels nor waits: the task keeps running on the runtime
// (which destroys it when it is itself released).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "platform/async_queue_tasks.hpp"
#include "platform/race.hpp"
#include "platform/sleep.hpp"

namespace quillmox::platform {

// How a task ended: its value, an exception that escaped it, or cancelled by its owner.
template <class T>
struct TaskOutcome {
  std::optional<detail::RaceValue<T>> value;
  std::exception_ptr error;
  bool cancelled = false;
};

namespace task_detail {

struct StopRequest {};

// Completes at a stop request; an owner that let go without one never stops the task. A race's
// branch, so its cancellation is a value.
inline boost::asio::awaitable<WaitEnd> until_stopped(QueueReceiver<StopRequest> stop) {
  Awaitable<Received<StopRequest>> wait = stop.receive_or_cancelled();
  Received<StopRequest> request = co_await std::move(wait);
  if (request.value || request.end == WaitEnd::kCancelled) co_return request.end;
  co_return co_await until_cancelled();
}

template <class T>
boost::asio::awaitable<void> supervised(QueueReceiver<StopRequest> stop,
                                        boost::asio::awaitable<T> task,
                                        QueueSender<TaskOutcome<T>> done) {
  TaskOutcome<T> outcome;
  try {
    boost::asio::awaitable<WaitEnd> stopped = until_stopped(std::move(stop));
    auto won = co_await race(std::move(task), std::move(stopped));
    if (won.index() == 0) {
      outcome.value.emplace(std::get<0>(std::move(won)));
    } else {
      outcome.cancelled = true;
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  done.try_send(std::move(outcome));
}

}  // namespace task_detail

template <class T>
class TaskHandle {
 public:
  static TaskHandle spawn(const boost::asio::any_io_executor& executor,
                          boost::asio::awaitable<T> task) {
    auto stop = AsyncQueue<task_detail::StopRequest>::unbounded();
    auto done = AsyncQueue<TaskOutcome<T>>::bounded(1);
    boost::asio::co_spawn(executor,
                          task_detail::supervised<T>(std::move(stop.receiver), std::move(task),
                                                     std::move(done.sender)),
                          boost::asio::detached);
    return TaskHandle(std::move(stop.sender), std::move(done.receiver));
  }

  // Asks the task to stop; a task that has already ended is not affected.
  void cancel() { stop_.try_send(task_detail::StopRequest{}); }

  // The outcome once the task has ended, or nothing when `limit` passes first (the task then
  // keeps running). Once only.
  boost::asio::awaitable<std::optional<TaskOutcome<T>>> wait_for(std::chrono::nanoseconds limit) {
    Awaitable<Received<TaskOutcome<T>>> ended = done_.receive_or_cancelled();
    boost::asio::awaitable<WaitEnd> timeout = sleep_for_or_cancelled(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    auto first = co_await race(std::move(ended), std::move(timeout));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first)).value;
  }

 private:
  TaskHandle(QueueSender<task_detail::StopRequest> stop, QueueReceiver<TaskOutcome<T>> done)
      : stop_(std::move(stop)), done_(std::move(done)) {}

  QueueSender<task_detail::StopRequest> stop_;
  QueueReceiver<TaskOutcome<T>> done_;
};

}  // namespace quillmox::platform
