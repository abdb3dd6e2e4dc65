/*
 * Checks a cell that guards a value with a lock and refuses access once poisoned. Access goes
 * through a guard from lock() or a callback given to with(), and both fail after an exception has
 * left a callback.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/poison_cell.hpp"

namespace quillmox::base {
namespace {

TEST(PoisonCell, GivesTheValueUntilPoisoned) {
  PoisonCell<std::string> cell("a");
  {
    // The inner block ends this guard before with() takes the lock again.
    auto guard = cell.lock();
    ASSERT_TRUE(guard);
    **guard += "b";
  }
  EXPECT_EQ(cell.with([](std::string& s) { return s; }), std::string("ab"));
  cell.poison_for_test();
  EXPECT_TRUE(cell.is_poisoned());
  auto guard = cell.lock();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), "poisoned");
  EXPECT_FALSE(cell.with([](std::string&) {}));
}

TEST(PoisonCell, AnExceptionLeavingTheLockPoisons) {
  PoisonCell<int> cell(1);
  // The throw is what is checked; there is no result.
  EXPECT_THROW((void)cell.with([](int& v) {
    v = 2;
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_TRUE(cell.is_poisoned());
  EXPECT_FALSE(cell.lock());
}

// The destructor locks and unlocks while the outer exception is already in flight, so an exception
// merely being in progress must not poison; only one that starts under the lock may.
TEST(PoisonCell, ALockTakenDuringUnwindingDoesNotPoison) {
  PoisonCell<int> cell(0);
  struct WritesOnDestruction {
    PoisonCell<int>& cell;
    ~WritesOnDestruction() {
      // The test checks the value, not this lock.
      (void)cell.with([](int& v) { v = 5; });
    }
  };
  try {
    WritesOnDestruction writer{cell};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {}
  EXPECT_FALSE(cell.is_poisoned());
  EXPECT_EQ(cell.with([](int& v) { return v; }), 5);
}

TEST(PoisonCell, SerialisesThreads) {
  PoisonCell<long> cell(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cell] {
      // Nothing throws under the lock; the sum is checked at the end.
      for (int i = 0; i < 10000; ++i) (void)cell.with([](long& v) { ++v; });
    });
  }
  // All threads must be joined before the sum is read: 4 times 10000 increments.
  for (auto& th : threads) th.join();
  EXPECT_EQ(cell.with([](long& v) { return v; }), 40000);
}

}  // namespace
}  // namespace quillmox::base
