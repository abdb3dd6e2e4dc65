// The growing blocking pool: threads start only for work, up to the limit, queue beyond it, end
// when idle, and shutdown drops what has not started but waits for what runs.
#include "platform/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

using namespace std::chrono_literals;

// A gate the test opens for the jobs waiting on it, and a count of jobs that reached it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void wait_for_arrivals(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

template <class Condition>
void wait_until(Condition done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST(BlockingPool, StartsNoThreadBeforeWorkAndOneForOneJobAtATime) {
  BlockingPool pool({.max_threads = 8, .idle_timeout = 10s});
  EXPECT_EQ(pool.thread_count(), 0u);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.submit(BlockingJob([&done] { done.set_value(); })));
    done.get_future().wait();
    // The next job comes once the last one's thread waits again: it must take that thread.
    wait_until([&] { return pool.idle_thread_count() == pool.thread_count(); });
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, GrowsToItsLimitAndQueuesTheRestInOrder) {
  Gate gate;
  std::mutex order_mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  // Declared after what its jobs touch: its end joins them before those go.
  BlockingPool pool({.max_threads = 3, .idle_timeout = 10s});
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.submit(BlockingJob([&, i] {
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      if (i < 3) gate.pass();
    })));
  }
  gate.wait_for_arrivals(3);
  EXPECT_EQ(pool.thread_count(), 3u);
  {
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order.size(), 3u) << "jobs past the limit wait";
  }
  gate.open();
  wait_until([&] {
    std::lock_guard lock(order_mutex);
    return order.size() == 6;
  });
  // Three threads take the queued jobs, so they may finish in any order.
  std::vector<int> late(order.begin() + 3, order.end());
  std::sort(late.begin(), late.end());
  EXPECT_EQ(late, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(threads.size(), 3u);
}

TEST(BlockingPool, QueuedJobsStartInTheOrderTheyCame) {
  Gate gate;
  std::vector<int> order;  // written by the one thread only
  std::promise<void> last;
  BlockingPool pool({.max_threads = 1, .idle_timeout = 10s});
  ASSERT_TRUE(pool.submit(BlockingJob([&] { gate.pass(); })));
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(pool.submit(BlockingJob([&, i] { order.push_back(i); })));
  ASSERT_TRUE(pool.submit(BlockingJob([&] { last.set_value(); })));
  gate.wait_for_arrivals(1);
  gate.open();
  last.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(BlockingPool, IdleThreadsEndAfterTheTimeoutAndNewWorkStartsAgain) {
  Gate gate;
  std::promise<int> answer;
  BlockingPool pool({.max_threads = 4, .idle_timeout = 50ms});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit(BlockingJob([&] { gate.pass(); })));
  gate.wait_for_arrivals(4);
  EXPECT_EQ(pool.thread_count(), 4u);
  gate.open();
  wait_until([&] { return pool.thread_count() == 0; });
  ASSERT_TRUE(pool.submit(BlockingJob([&] { answer.set_value(7); })));
  EXPECT_EQ(answer.get_future().get(), 7);
}

TEST(BlockingPool, ShutdownWaitsForRunningJobsAndDropsQueuedOnes) {
  // Made in place: a temporary copy's end would set the flag before the pool drops anything.
  struct SetsOnDestruction {
    explicit SetsOnDestruction(std::atomic<bool>* flag) : flag(flag) {}
    SetsOnDestruction(const SetsOnDestruction&) = delete;
    SetsOnDestruction& operator=(const SetsOnDestruction&) = delete;
    ~SetsOnDestruction() { flag->store(true); }
    std::atomic<bool>* flag;
  };
  BlockingPool pool({.max_threads = 1, .idle_timeout = 10s});
  Gate gate;
  bool finished = false, queued_ran = false;
  std::atomic<bool> queued_released{false};
  ASSERT_TRUE(pool.submit(BlockingJob([&] {
    gate.pass();
    finished = true;
  })));
  auto guard = std::make_shared<SetsOnDestruction>(&queued_released);
  ASSERT_TRUE(pool.submit(BlockingJob([&, guard] { queued_ran = true; })));
  guard.reset();
  gate.wait_for_arrivals(1);
  std::thread opener([&] {
    // Shutdown drops the queued job before it waits for the running one: only then may the
    // running job end, or the pool's thread would take the queued job first.
    for (int polls = 0; !queued_released.load() && polls < 20000; ++polls)
      std::this_thread::sleep_for(1ms);
    gate.open();
  });
  pool.shutdown();
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(queued_released);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(pool.submit(BlockingJob([] {})));
}

TEST(BlockingPool, AJobThatThrowsEndsItselfAndTheThreadGoesOn) {
  BlockingPool pool({.max_threads = 1, .idle_timeout = 10s});
  ASSERT_TRUE(pool.submit(BlockingJob([] { throw std::runtime_error("boom"); })));
  std::promise<void> after;
  ASSERT_TRUE(pool.submit(BlockingJob([&] { after.set_value(); })));
  after.get_future().wait();
  EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
}  // namespace quillmox::platform
