#pragma once
// A clock for timer tests that the test moves by hand, and wait traits that look at it again
// every millisecond of real time while a wait is not over.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace quillmox::platform::testing {

struct ManualClock {
  using rep = std::chrono::milliseconds::rep;
  using period = std::chrono::milliseconds::period;
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = false;
  static inline std::atomic<rep> now_ms{1'000'000};
  static time_point now() noexcept { return time_point(duration(now_ms.load())); }
  static void set(time_point t) { now_ms = t.time_since_epoch().count(); }
  static void advance(duration d) { now_ms += d.count(); }
};

struct ManualWaitTraits {
  static std::chrono::milliseconds to_wait_duration(ManualClock::duration d) {
    return d > std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : d;
  }
  static std::chrono::milliseconds to_wait_duration(ManualClock::time_point t) {
    return to_wait_duration(t - ManualClock::now());
  }
};

// Runs the context's ready work without waiting for timers.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Moves the hand clock and lets the timer that waits for it notice (it looks every millisecond).
inline void advance_and_settle(boost::asio::io_context& io, std::chrono::milliseconds by) {
  ManualClock::advance(by);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace quillmox::platform::testing
