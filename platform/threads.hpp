#pragma once
// Starting threads whose bodies never let an exception escape.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "base/source_location.hpp"

namespace quillmox::platform {

// Starts `body` on a new thread of the default stack size. The body runs under a top-level
// handler: a panic it lets out (including the stop of `expect_thread_spawned`) is reported
// through the panic hook, by default as "thread ended by an unexpected error: {}", and ends
// that thread only.
base::Result<std::thread> spawn_thread(std::function<void()> body);

// Gives back the started thread, or panics with "failed to spawn thread: {system error}" (the
// default hook's line): on the main thread the process ends with status 101; on any other
// thread only that thread ends.
std::thread expect_thread_spawned(base::Result<std::thread> spawned,
                                  base::SourceLocation where = base::SourceLocation::current());

// How a thread started by `ResultThread` ended: its body's result, or a panic's message when
// the body ended abnormally (reported through the hook, with no line of its own: the owner
// decides what to say).
struct ThreadOutcome {
  base::Status status;
  std::optional<std::string> panic_message;
  bool panicked() const noexcept { return panic_message.has_value(); }
};

// A thread whose body gives a result. Its owner can ask whether it has ended without waiting,
// join it for the outcome, or let it go. No exception leaves the body.
class ResultThread {
 public:
  // Fails with the system's error when no thread can be started.
  static base::Result<ResultThread> start(std::function<base::Status()> body);

  ResultThread(ResultThread&&) noexcept = default;
  ResultThread& operator=(ResultThread&&) noexcept;
  // Detaches a thread that was neither joined nor detached.
  ~ResultThread();

  bool ended() const noexcept;
  // Waits for the end and gives the outcome (again on a later call); an error after detach.
  ThreadOutcome join();
  void detach() noexcept;

 private:
  struct Shared {
    std::atomic<bool> ended{false};
    std::mutex mutex;
    ThreadOutcome outcome;  // guarded by mutex, final once `ended`
  };
  ResultThread(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The stack and name of a thread started by `run_thread_to_end`.
struct ThreadOptions {
  std::size_t stack_size = 0;  // bytes; 0 keeps the system's default
  std::string name;  // at most 15 bytes (the kernel's limit); empty keeps the inherited one
};

// Runs `body` on a new thread with `options` and waits for it to end. Fails with the system's
// error when the thread cannot be created (the body then never runs). No exception leaves the
// body: one that escapes becomes the outcome's panic message.
base::Result<ThreadOutcome> run_thread_to_end(const ThreadOptions& options,
                                              std::function<base::Status()> body);

// True on the process's main thread.
bool on_main_thread() noexcept;

// Names the calling thread; the kernel keeps the first 15 bytes.
void name_current_thread(const std::string& name) noexcept;

}  // namespace quillmox::platform
