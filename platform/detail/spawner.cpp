#include "platform/detail/spawner.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/threads.hpp"

namespace quillmox::platform::detail {
namespace {

class Spawner {
 public:
  // Throws when no thread can be started; the next spawn tries again.
  Spawner() {
    auto thread = spawn_thread([this] { run(); });
    if (!thread) throw std::runtime_error(thread.error().full_text());
    thread->detach();
  }

  std::future<void> submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto future = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return future;
  }

 private:
  void run() noexcept {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // packaged_task stores anything the job throws in its future.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
};

Spawner& spawner() {
  // Never destroyed: the thread lives as long as the process and its children.
  static Spawner* instance = new Spawner();  // a throwing constructor leaves it unset
  return *instance;
}

}  // namespace

base::Status run_on_spawner_thread(std::function<void()> fork_job) {
  try {
    spawner().submit(std::move(fork_job)).get();
    return {};
  } catch (const std::exception& e) {
    return base::fail(std::string("spawner thread failed: ") + e.what());
  }
}

}  // namespace quillmox::platform::detail
