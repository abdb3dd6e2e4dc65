/*
 * Tests the runtime's sizing, its blocking pool and its shutdown. Coroutines run on the workers
 * through block_on, spawn or co_spawn, and hand blocking lambdas to the pool with spawn_blocking.
 * Where order matters, the tests hold jobs with condition variables, promises or atomic flags, so
 * a check runs at a known point and not after a guessed delay.
 */
#include "platform/runtime.hpp"

#include <sched.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime_tasks.hpp"

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;

TEST(Runtime, HasOneWorkerPerUsableCpuByDefault) {
  auto runtime = Runtime::build();
  ASSERT_TRUE(runtime) << runtime.error().full_text();
  EXPECT_EQ((*runtime)->worker_count(), usable_cpu_count());
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
  EXPECT_LE(usable_cpu_count(), std::max(1u, std::thread::hardware_concurrency()));
}

// As under `taskset -c N`: the runtime is sized from the affinity, not from the online CPUs.
TEST(Runtime, IsSizedFromTheCpuAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // Takes the lowest CPU this thread may already use, as CPU 0 may lie outside the allowed set.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  std::size_t workers = 0;
  unsigned usable = 0;
  // Affinity is set per thread, so pinning a helper thread leaves the test's own thread, and the
  // tests after it, unrestricted.
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Leaves both counts at 0, which the checks after the join report as a failure.
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    usable = usable_cpu_count();
    auto runtime = Runtime::build();
    if (runtime) workers = (*runtime)->worker_count();
  });
  pinned.join();
  EXPECT_EQ(usable, 1u);
  EXPECT_EQ(workers, 1u);
}

asio::awaitable<int> wait_then_add(int a, int b) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return a + b;
}

TEST(Runtime, BlockOnRunsATimerTaskToItsResult) {
  auto runtime = Runtime::build({.workers = 2});
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->block_on(wait_then_add(2, 3)), 5);
}

asio::awaitable<std::pair<std::thread::id, std::thread::id>> blocking_round_trip(Runtime& rt) {
  // Taken before the first suspension, so it names the worker that started the task.
  std::thread::id before = std::this_thread::get_id();
  std::thread::id blocking_thread =
      co_await rt.spawn_blocking([] { return std::this_thread::get_id(); });
  co_await rt.spawn_blocking([] {});  // void work
  co_return std::make_pair(before, blocking_thread);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesTheTask) {
  auto runtime = Runtime::build({.workers = 1, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  auto [worker, blocking] = (*runtime)->block_on(blocking_round_trip(**runtime));
  EXPECT_NE(worker, blocking);
  // The task also stays off the thread that called block_on, which only waits for the result.
  EXPECT_NE(worker, std::this_thread::get_id());
}

// The pool starts threads only for work: an idle runtime has none, parallel jobs get their own.
TEST(Runtime, BlockingThreadsStartWithWorkUpToTheLimit) {
  auto runtime = Runtime::build({.workers = 2, .blocking_threads = 3});
  ASSERT_TRUE(runtime);
  Runtime& rt = **runtime;
  EXPECT_EQ(rt.blocking_thread_count(), 0u);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  // The wait gives up the mutex, so several jobs can be inside at once. Each job returns the count
  // it sees after the release.
  auto job = [&] {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return inside;
  };
  std::vector<std::future<int>> results;
  for (int i = 0; i < 5; ++i) {
    // The references are passed as parameters because those are kept in the coroutine's frame.
    // Captures would belong to the temporary lambda, which is gone before the task runs.
    results.push_back(asio::co_spawn(
        rt.io(),
        [](Runtime& rt, decltype(job)& job) -> asio::awaitable<int> {
          co_return co_await rt.spawn_blocking([&job] { return job(); });
        }(rt, job),
        asio::use_future));
  }
  {
    std::unique_lock lock(mutex);
    // Five jobs are submitted and three threads allowed, so three jobs enter and hold their
    // threads while two stay queued.
    changed.wait(lock, [&] { return inside == 3; });
  }
  EXPECT_EQ(rt.blocking_thread_count(), 3u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // No job returns before the third has entered, so each result lies between 3 and 5. Waiting for
  // all of them also keeps the mutex and counters alive until the last job is done.
  for (auto& result : results) EXPECT_GE(result.get(), 3);
}

// A panic in the job reaches the awaiting task as an exception; the pool goes on.
TEST(Runtime, APanicInABlockingJobReachesTheTask) {
  auto runtime = Runtime::build({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  Runtime& rt = **runtime;
  EXPECT_ANY_THROW(rt.block_on(rt.spawn_blocking([]() -> int { throw std::runtime_error("x"); })));
  // The pool has a single thread allowed, so this job shows that the exception before it did not
  // use up that place.
  EXPECT_EQ(rt.block_on(rt.spawn_blocking([] { return 5; })), 5);
}

// Lives in a coroutine's frame, so its flag tells when that frame has been destroyed.
struct SetsOnDestruction {
  std::atomic<bool>* flag;
  ~SetsOnDestruction() { flag->store(true); }
};

asio::awaitable<void> wait_for_ever(std::atomic<bool>* destroyed, std::atomic<bool>* started) {
  SetsOnDestruction guard{destroyed};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  // Set after the guard exists: whoever sees this flag knows that destroying the frame will set
  // the other one.
  started->store(true);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls every millisecond with a timer and not a blocking wait, so the worker stays free for the
// task that sets the flag.
asio::awaitable<void> until(std::atomic<bool>* flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!flag->load()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(Runtime, ReleasingDestroysPendingTasksAndWaitsForRunningBlockingWork) {
  // Declared outside the inner block because the tasks and the job still write to them while the
  // runtime is being released.
  std::atomic<bool> destroyed{false}, started{false}, blocking_done{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool blocking_entered = false;
  {
    auto runtime = Runtime::build({.workers = 2, .blocking_threads = 1});
    ASSERT_TRUE(runtime);
    Runtime& rt = **runtime;
    rt.spawn(wait_for_ever(&destroyed, &started));
    rt.spawn([](Runtime& rt, std::atomic<bool>* done, std::mutex* m, std::condition_variable* cv,
                bool* entered) -> asio::awaitable<void> {
      co_await rt.spawn_blocking([=] {
        {
          std::lock_guard lock(*m);
          *entered = true;
        }
        cv->notify_all();
        // Still running when the runtime is released; the release must wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done->store(true);
      });
    }(rt, &blocking_done, &mutex, &cv, &blocking_entered));
    // Without this wait the runtime could be released before the task had built its guard, and
    // destroyed would stay false.
    rt.block_on(until(&started));
    // Declared after the runtime, so the lock is given up before the release begins.
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return blocking_entered; });
    EXPECT_FALSE(destroyed.load());
  }
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(blocking_done.load());
}

// A task cancelled while its blocking job runs: the job's end still reaches the task, and the
// cancellation does not escape on the pool thread (which would end the process).
TEST(Runtime, ATaskCancelledWhileItsBlockingJobRunsGetsTheJobsResult) {
  // The first job holds one pool thread until release_job is set. The second thread must be free
  // for the empty job below, or the test would hang.
  auto runtime = Runtime::build({.workers = 1, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  Runtime& rt = **runtime;
  std::promise<void> job_entered, release_job;
  std::shared_future<void> job_released = release_job.get_future().share();
  std::promise<std::pair<std::exception_ptr, int>> ended;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      rt.io(),
      [](Runtime& rt, std::promise<void>* entered,
         std::shared_future<void> released) -> asio::awaitable<int> {
        co_return co_await rt.spawn_blocking([entered, released] {
          entered->set_value();
          released.wait();
          return 42;
        });
      }(rt, &job_entered, job_released),
      asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr error, int value) {
        ended.set_value({error, value});
      }));
  job_entered.get_future().wait();
  std::promise<void> cancelled;
  // Emitting a signal is not safe alongside the task's use of its slot. On the only worker, the
  // two cannot overlap.
  asio::dispatch(rt.io(), [&] {
    cancel.emit(asio::cancellation_type::terminal);
    cancelled.set_value();
  });
  cancelled.get_future().wait();
  // Whatever the cancellation posted to the pool has run once a later job has.
  rt.block_on(rt.spawn_blocking([] {}));
  release_job.set_value();
  // The completion handler fills this promise, so get() returns only after the task has ended,
  // with either its error or the job's 42.
  const auto [error, value] = ended.get_future().get();
  EXPECT_FALSE(error);
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace quillmox::platform
