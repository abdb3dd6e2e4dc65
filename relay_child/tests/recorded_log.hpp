#pragma once
// A log port for tests that records "LEVEL message" lines from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "relay_child/common/log.hpp"

namespace quillmox::relay_child::testing {

class RecordedLog {
 public:
  LogFunction port();
  std::vector<std::string> lines() const;
  // Whether `count` lines have been written within `timeout`.
  bool wait_for_lines(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace quillmox::relay_child::testing
