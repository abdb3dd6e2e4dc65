/*
 * Runs one io_context on a set of worker threads, beside a pool for blocking jobs. build() settles
 * the worker count, constructs the runtime and starts the threads, each looping in run_worker
 * until the context is stopped. Teardown depends on its order: stop the context, join the workers,
 * then shut down the pool.
 */
#include "platform/runtime.hpp"

#include <sched.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <stdexcept>
#include <system_error>

namespace quillmox::platform {
namespace {

thread_local bool running_as_worker = false;

void run_worker(boost::asio::io_context& io) noexcept {
  running_as_worker = true;
  // A handler that throws is reported and the worker goes on; stop() ends the loop.
  while (!io.stopped()) {
    try {
      // After a handler has thrown, run() may be called again without restarting the context.
      io.run();
    } catch (...) {
      report_current_panic(task_report_line);
    }
  }
}

}  // namespace

std::string task_report_line(const std::optional<std::string>& text) {
  return text ? "asynchronous task failed: " + *text : std::string("asynchronous task failed");
}

void report_task_panic(const std::exception_ptr& error) noexcept {
  if (error) report_panic(error, task_report_line);
}

unsigned usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned online = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps build()
  // from making a runtime without workers.
  return online != 0 ? online : 1;
}

struct Runtime::Loop {
  boost::asio::io_context io;
  // Without this guard, run() would return and stop the context as soon as no work was pending,
  // ending the workers.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{
      io.get_executor()};
};

bool Runtime::on_worker_thread() noexcept { return running_as_worker; }

Runtime::Runtime(unsigned blocking_threads)
    : loop_(std::make_unique<Loop>()), blocking_({.max_threads = blocking_threads}) {}

boost::asio::io_context& Runtime::io() noexcept { return loop_->io; }

boost::asio::any_io_executor Runtime::executor() noexcept { return loop_->io.get_executor(); }

std::exception_ptr Runtime::unstarted_blocking_job(const base::Error& error) {
  return std::make_exception_ptr(std::runtime_error(error.full_text()));
}

base::Result<std::unique_ptr<Runtime>> Runtime::build(RuntimeOptions options) {
  const unsigned workers = options.workers != 0 ? options.workers : usable_cpu_count();
  try {
    std::unique_ptr<Runtime> runtime(new Runtime(options.blocking_threads));
    for (unsigned i = 0; i < workers; ++i) {
      // The captured pointer stays valid when the runtime's owner moves, because the context lives
      // in the heap-allocated Loop. If a later thread fails to start, unwinding destroys the
      // runtime, which joins those already started.
      runtime->workers_.emplace_back([io = &runtime->io()] { run_worker(*io); });
    }
    return runtime;
  } catch (const std::system_error& e) {
    return base::fail("failed to build the asynchronous runtime for the relay session",
                      base::Error::from_errno(e.code().value()));
  }
}

// Must not run on one of this runtime's own workers, since a thread cannot join itself.
Runtime::~Runtime() {
  loop_->keep_running.reset();
  loop_->io.stop();
  for (std::thread& worker : workers_) worker.join();
  blocking_.shutdown();
  // Members are destroyed next: the pool's unstarted work, then the io_context, whose shutdown
  // destroys every pending handler and with it the frames of tasks still suspended.
}

}  // namespace quillmox::platform
