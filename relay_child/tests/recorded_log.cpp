/*
 * Collects log lines under one mutex so that a test can wait for lines written by other threads;
 * the returned function keeps a bare pointer to the log, which must therefore outlive it.
 */
#include "relay_child/tests/recorded_log.hpp"

namespace quillmox::relay_child::testing {

LogFunction RecordedLog::port() {
  return [this](std::string_view level, std::string_view message) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(level) + " " + std::string(message));
    }
    changed_.notify_all();
  };
}

std::vector<std::string> RecordedLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool RecordedLog::wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

}  // namespace quillmox::relay_child::testing
