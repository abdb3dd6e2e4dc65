#include "platform/threads.hpp"

#include <atomic>

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

TEST(Threads, FailedSpawnOnASpawnedThreadEndsOnlyThatThread) {
  std::atomic<bool> after_stop{false};
  testing::internal::CaptureStderr();
  auto thread = spawn_thread([&] {
    EXPECT_FALSE(on_main_thread());
    expect_thread_spawned(base::fail_errno(EAGAIN));
    after_stop = true;
  });
  ASSERT_TRUE(thread);
  thread->join();
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(after_stop.load());
  EXPECT_EQ(text, "failed to spawn thread: Resource temporarily unavailable (os error 11)\n");
}

TEST(Threads, AnEscapingExceptionEndsTheThreadOnly) {
  testing::internal::CaptureStderr();
  auto thread = spawn_thread([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread ended by an unexpected error: boom\n");
}

TEST(ThreadsDeathTest, FailedSpawnOnTheMainThreadEndsTheProcess) {
  EXPECT_TRUE(on_main_thread());
  EXPECT_EXIT(expect_thread_spawned(base::fail_errno(EAGAIN)), ::testing::ExitedWithCode(101),
              "failed to spawn thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace quillmox::platform
