#pragma once
// The asynchronous runtime shared by the relay session engine: an io_context driven by worker
// threads (by default one per CPU), a pool for blocking work that grows on demand, and
// `block_on` for the thread that owns it.
//
// Releasing the runtime stops the workers, destroys every pending task (coroutine frames
// included) and waits for blocking work that is already running; queued blocking work that has
// not started is dropped.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "platform/asio_fwd.hpp"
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

  boost::asio::io_context& io() noexcept;
  boost::asio::any_io_executor executor() noexcept;
  std::size_t worker_count() const noexcept { return workers_.size(); }

  // True on a worker thread of any runtime: code that would block such a thread refuses instead.
  static bool on_worker_thread() noexcept;

  // The members that take or give tasks are defined in runtime_tasks.hpp, which only code that
  // makes or awaits tasks includes.

  // Runs `task` on the workers and blocks the calling thread (never a worker) until it ends.
  template <class T>
  T block_on(Awaitable<T> task);

  // Starts `task` detached on the workers; a panic that ends it is reported.
  template <class T>
  void spawn(Awaitable<T> task);

  // Runs `work` on the blocking pool; the awaiting task resumes on its own executor. A panic in
  // `work` is reported on the pool ("blocking job failed: {}") and reaches the awaiting task as
  // a reported `base::Panic`. The job cannot be interrupted, so it never sees the task's
  // cancellation: a cancelled task still gets the job's result and meets its own cancellation at
  // its next step. (Handed on, a cancellation that arrives while the job runs makes Asio 1.26
  // throw on the pool thread once the job returns, which ends the process.)
  template <class F>
  auto spawn_blocking(F work) -> Awaitable<std::invoke_result_t<F&>>;

  // Blocking-pool threads alive now.
  std::size_t blocking_thread_count() const { return blocking_.thread_count(); }

 private:
  struct Loop;

  explicit Runtime(unsigned blocking_threads);

  // The job's value, or the exception of its panic, delivered to the awaiting task on its own
  // executor. No cancellation is handed to the job: it cannot be interrupted. When no thread
  // can take the job, the task gets that failure as an exception in place of the job's value.
  template <class Value, class F>
  Awaitable<Value> blocking_completion(F work);
  static std::exception_ptr unstarted_blocking_job(const base::Error& error);

  std::unique_ptr<Loop> loop_;  // declared first: outlives the pool's abandoned handlers
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace quillmox::platform
