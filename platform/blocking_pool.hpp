#pragma once
// Threads for blocking work that start when work arrives and end after a while without any: an
// idle session keeps none, a burst grows the pool up to its limit, and jobs beyond it wait in
// order.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quillmox::platform {

struct BlockingPoolOptions {
  unsigned max_threads = 32;
  // How long a thread waits for another job before it ends.
  std::chrono::milliseconds idle_timeout{10000};
};

// A job that may only be moved (the completion handler of an asynchronous wait, for one).
class BlockingJob {
 public:
  BlockingJob() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, BlockingJob>) explicit BlockingJob(F body)
      : body_(std::make_unique<Body<F>>(std::move(body))) {}
  void operator()() { body_->run(); }
  explicit operator bool() const noexcept { return body_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Body final : Base {
    explicit Body(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> body_;
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  // As `shutdown`.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Hands `job` to an idle thread, or to a new one while fewer than the limit run; otherwise it
  // waits for the next free thread. Fails with the system's error when no thread runs and none
  // can be started (the job is then dropped), and after `shutdown`. Jobs must not throw.
  base::Status submit(BlockingJob job);

  // Drops the jobs that have not started and waits for the running ones to end.
  void shutdown();

  // Threads alive now, busy or idle.
  std::size_t thread_count() const;
  // Of those, the ones waiting for a job.
  std::size_t idle_thread_count() const;

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void run_worker(Worker* self);
  void join_ended_workers(std::unique_lock<std::mutex>& lock);

  const BlockingPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable work_or_stop_;
  std::deque<BlockingJob> queue_;
  std::list<Worker> workers_;  // stable addresses: each thread holds its own entry
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quillmox::platform
