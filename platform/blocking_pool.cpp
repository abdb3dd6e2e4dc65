#include "platform/blocking_pool.hpp"

#include "platform/panic.hpp"
#include "platform/threads.hpp"

namespace quillmox::platform {

BlockingPool::BlockingPool(BlockingPoolOptions options) : options_(options) {}

BlockingPool::~BlockingPool() { shutdown(); }

base::Status BlockingPool::submit(BlockingJob job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return base::fail("the blocking pool has shut down");
  join_ended_workers(lock);
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size() || workers_.size() >= options_.max_threads) {
    work_or_stop_.notify_one();
    return {};
  }
  Worker& worker = workers_.emplace_back();
  base::Result<std::thread> started = spawn_thread([this, self = &worker] { run_worker(self); });
  if (started) {
    worker.thread = std::move(*started);
    return {};
  }
  workers_.pop_back();
  if (!workers_.empty()) return {};  // a running thread takes it later
  queue_.pop_back();
  return base::fail("failed to start a thread for blocking work", std::move(started).error());
}

void BlockingPool::run_worker(Worker* self) {
  name_current_thread("qm-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = work_or_stop_.wait_for(lock, options_.idle_timeout,
                                              [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || !woken) break;
    BlockingJob job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {  // a job that breaks its promise ends itself, not the thread
      // The line written is the report: no task awaits a job that broke its promise.
      (void)report_current_panic(blocking_job_report_line);
    }
    job = {};  // what the job holds goes before the pool is told it is free
    lock.lock();
  }
  self->ended = true;
}

void BlockingPool::join_ended_workers(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended && it->thread.joinable()) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (ended.empty()) return;
  lock.unlock();
  for (std::thread& thread : ended) thread.join();  // each has left its loop: no wait
  lock.lock();
}

void BlockingPool::shutdown() {
  std::deque<BlockingJob> dropped;
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
  }
  work_or_stop_.notify_all();
  dropped.clear();
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  std::size_t alive = 0;
  for (const Worker& worker : workers_) alive += worker.ended ? 0 : 1;
  return alive;
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace quillmox::platform
