#pragma once
// The asynchronous runtime shared by the relay session engine: an io_context driven by worker
// threads (by default one per CPU), a pool for blocking work that grows on demand, and
// `block_on` for the thread that owns it.
//
// Releasing the runtime stops the workers, destroys every pending task (coroutine frames
// included) and waits for blocking work that is already running; queued blocking work that has
// not started is dropped.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/panic.hpp"

namespace quillmox::platform {

// The CPUs this thread may run on (its affinity, as taskset sets it), at least 1; the online
// CPUs when the affinity cannot be read.
unsigned usable_cpu_count() noexcept;

// A task that ends by an exception is a panic: reported through the hook, by default as
// "asynchronous task failed: {}", and it ends that task only.
std::string task_report_line(const std::optional<std::string>& text);
void report_task_panic(const std::exception_ptr& error) noexcept;

struct RuntimeOptions {
  unsigned workers = 0;  // 0: one per usable CPU
  unsigned blocking_threads = 32;
};

class Runtime {
 public:
  // Fails with "failed to build the asynchronous runtime for the relay session" and the
  // system's error when a thread cannot be started.
  static base::Result<std::unique_ptr<Runtime>> build(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() noexcept { return io_; }
  boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  std::size_t worker_count() const noexcept { return workers_.size(); }

  // True on a worker thread of any runtime: code that would block such a thread refuses instead.
  static bool on_worker_thread() noexcept;

  // Runs `task` on the workers and blocks the calling thread (never a worker) until it ends.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

  // Starts `task` detached on the workers; a panic that ends it is reported.
  template <class T>
  void spawn(boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(io_, std::move(task),
                          [](std::exception_ptr error, auto&&...) { report_task_panic(error); });
  }

  // Runs `work` on the blocking pool; the awaiting task resumes on its own executor. A panic in
  // `work` is reported on the pool ("blocking job failed: {}") and reaches the awaiting task as
  // a reported `base::Panic`. The job cannot be interrupted, so it never sees the task's
  // cancellation: a cancelled task still gets the job's result and meets its own cancellation at
  // its next step. (Handed on, a cancellation that arrives while the job runs makes Asio 1.26
  // throw on the pool thread once the job returns, which ends the process.)
  template <class F>
  auto spawn_blocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      // A void job has nothing to give back; its panic reaches the task as an exception.
      (void)co_await blocking_completion<std::optional<std::monostate>>(
          [work = std::move(work)]() mutable {
            run_reporting_panics(work);
            return std::monostate{};
          });
    } else {
      co_return std::move(*co_await blocking_completion<std::optional<R>>(std::move(work)));
    }
  }

  // Blocking-pool threads alive now.
  std::size_t blocking_thread_count() const { return blocking_.thread_count(); }

 private:
  explicit Runtime(unsigned blocking_threads);

  // The job's value, or the exception of its panic, delivered to the awaiting task on its own
  // executor. No cancellation is handed to the job: it cannot be interrupted. When no thread
  // can take the job, the task gets that failure as an exception in place of the job's value.
  template <class Value, class F>
  auto blocking_completion(F work) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(std::exception_ptr, Value)>(
        [this](auto handler, F work) {
          using Handler = decltype(handler);
          auto executor = boost::asio::get_associated_executor(handler, io_.get_executor());
          auto completion = [busy = boost::asio::make_work_guard(executor)](
                                Handler handler, std::exception_ptr error, Value value) mutable {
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
            completion(std::move(**pending), unstarted_blocking_job(submitted.error()), Value());
          }
        },
        boost::asio::use_awaitable, std::move(work));
  }
  static std::exception_ptr unstarted_blocking_job(const base::Error& error);

  boost::asio::io_context io_;  // declared first: outlives the pool's abandoned handlers
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace quillmox::platform
