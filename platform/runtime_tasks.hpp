/*
 * Bridges coroutines on the runtime's io context with plain threads: an outside thread waits for a
 * task through a future, a task is started with no one waiting, and blocking work goes to the pool
 * and then resumes the task that awaits it. That last path runs from spawn_blocking through
 * blocking_completion, which wraps the job in an asio operation. A job's exception travels back as
 * an exception_ptr and is thrown again at the co_await.
 */
#pragma once
// The runtime's members that take or give tasks (declared in runtime.hpp), inline as they were
// in the class.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime.hpp"

namespace quillmox::platform {

// The future gives the value or rethrows the task's exception from get(). The calling thread
// sleeps meanwhile, so it must not be one the task needs to make progress.
template <class T>
inline T Runtime::block_on(Awaitable<T> task) {
  return boost::asio::co_spawn(io(), std::move(task), boost::asio::use_future).get();
}

template <class T>
inline void Runtime::spawn(Awaitable<T> task) {
  // The variadic tail lets one handler serve void tasks and tasks with a value, which is dropped.
  boost::asio::co_spawn(io(), std::move(task),
                        [](std::exception_ptr error, auto&&...) { report_task_panic(error); });
}

template <class F>
inline auto Runtime::spawn_blocking(F work) -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    // A void job has nothing to give back; its panic reaches the task as an exception.
    (void)co_await blocking_completion<std::optional<std::monostate>>(
        [work = std::move(work)]() mutable {
          run_reporting_panics(work);
          return std::monostate{};
        });
  } else {
    // A failed job throws out of the co_await, so the optional is filled here; it also spares R a
    // default constructor.
    co_return std::move(*co_await blocking_completion<std::optional<R>>(std::move(work)));
  }
}

template <class Value, class F>
inline Awaitable<Value> Runtime::blocking_completion(F work) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                     void(std::exception_ptr, Value)>(
      [this](auto handler, F work) {
        using Handler = decltype(handler);
        auto executor = boost::asio::get_associated_executor(handler, io().get_executor());
        // The work guard keeps the context's run loop from ending while the job is on the pool,
        // where asio sees no pending work.
        auto completion = [busy = boost::asio::make_work_guard(executor)](
                              Handler handler, std::exception_ptr error, Value value) mutable {
          // The job calls this on a pool thread; the dispatch takes the handler back to the task's
          // executor.
          boost::asio::dispatch(busy.get_executor(), [handler = std::move(handler), error,
                                                      value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
        };
        // Shared with the job so that a job the pool refuses can still be answered here.
        auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto job = [pending, completion, work = std::move(work)]() mutable {
          std::exception_ptr error;
          Value value;
          try {
            value.emplace(run_reporting_panics(work));
          } catch (...) {
            error = std::current_exception();
          }
          completion(std::move(**pending), error, std::move(value));
        };
        base::Status submitted = blocking_.submit(BlockingJob(std::move(job)));
        if (!submitted && *pending) {
          // A refused job also ends the await with an exception; otherwise the task would stay
          // suspended.
          completion(std::move(**pending), unstarted_blocking_job(submitted.error()), Value());
        }
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace quillmox::platform
