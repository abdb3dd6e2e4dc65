#pragma once
// Starting threads whose bodies never let an exception escape.
#include <functional>
#include <thread>

#include "base/result.hpp"

namespace quillmox::platform {

// Starts `body` on a new thread of the default stack size. The body runs under a top-level
// handler: an exception it lets out (including the stop of `expect_thread_spawned`) ends that
// thread only, after one line on standard error.
base::Result<std::thread> spawn_thread(std::function<void()> body);

// Gives back the started thread, or stops the calling thread with the fatal error
// "failed to spawn thread: {system error}" on standard error: on the main thread the process
// ends with status 101; on any other thread started by `spawn_thread` only that thread ends.
std::thread expect_thread_spawned(base::Result<std::thread> spawned);

// True on the process's main thread.
bool on_main_thread() noexcept;

}  // namespace quillmox::platform
