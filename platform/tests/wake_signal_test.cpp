// The wake signal: rings fold while nobody waits, a ring from another thread resumes the waiter,
// and the wait ends once every ringer has gone.
#include "platform/wake_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

namespace asio = boost::asio;

// Counts the waits that end with a ring; done once one ends without.
asio::awaitable<void> count_rings(WakeWaiter waiter, int& rings, bool& done) {
  for (;;) {
    asio::awaitable<bool> wait = waiter.wait();
    if (!co_await std::move(wait)) break;
    ++rings;
  }
  done = true;
}

TEST(WakeSignal, RingsWhileNobodyWaitsFoldIntoOneAndTheLastRingerEndsTheWait) {
  WakeSignal signal = WakeSignal::make();
  asio::io_context io;
  int rings = 0;
  bool done = false;
  signal.ringer.ring();
  signal.ringer.ring();
  signal.ringer.ring();
  asio::co_spawn(io, count_rings(std::move(signal.waiter), rings, done), asio::detached);
  io.poll();
  EXPECT_EQ(rings, 1);
  io.restart();
  std::thread([ringer = signal.ringer]() mutable { ringer.ring(); }).join();
  io.poll();
  EXPECT_EQ(rings, 2);
  EXPECT_FALSE(done);
  { WakeRinger last = std::move(signal.ringer); }
  io.restart();
  io.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(rings, 2);
}

}  // namespace
}  // namespace quillmox::platform
