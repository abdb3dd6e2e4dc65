#pragma once
// The asynchronous runtime shared by the relay session engine: an io_context driven by one
// worker thread per CPU, a pool for blocking work, and `block_on` for the thread that owns it.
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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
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
    // co_spawn keeps the function object alive in its own frame while the coroutine runs.
    return boost::asio::co_spawn(
        blocking_.get_executor(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<R> {
          co_return run_reporting_panics(work);
        },
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                            boost::asio::use_awaitable));
  }

 private:
  explicit Runtime(unsigned blocking_threads);

  boost::asio::io_context io_;  // declared first: outlives the pool's abandoned handlers
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace quillmox::platform
