/*
 * Checks how threads started through the platform layer end: normally, with an error status, by an
 * escaping exception, or by not starting at all. Plain spawned threads report trouble on stderr,
 * so those tests capture it before the spawn and read it after the join. Result threads hand the
 * same information back as an outcome, with the status and the panic message kept apart. The
 * failed-spawn check behaves differently on the main thread, where it ends the whole process, so
 * that case runs as a death test.
 */
#include "platform/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

TEST(Threads, FailedSpawnOnASpawnedThreadEndsOnlyThatThread) {
  std::atomic<bool> after_stop{false};
  testing::internal::CaptureStderr();
  auto thread = spawn_thread([&] {
    EXPECT_FALSE(on_main_thread());
    // Feeds in a made-up spawn failure. The call must not return: it ends the calling thread,
    // which leaves `after_stop` false, while the join and the test carry on.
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

TEST(ResultThread, ReportsSuccessAnErrorAndAnAbnormalEnd) {
  struct Case {
    std::function<base::Status()> body;
    bool ok;
    std::optional<std::string> panic;
    std::string error;
  };
  // A thrown exception leaves the status successful and fills the panic message instead, so a
  // caller has to look at both. `throw 7` has no what() text and gets the fixed one.
  const Case cases[] = {
      {[]() -> base::Status { return {}; }, true, std::nullopt, ""},
      {[]() -> base::Status { return base::fail("read failed"); }, false, std::nullopt,
       "read failed"},
      {[]() -> base::Status { throw std::runtime_error("boom"); }, true, "boom", ""},
      {[]() -> base::Status { throw 7; }, true, "unknown exception", ""},
  };
  for (const Case& c : cases) {
    auto thread = ResultThread::start(c.body);
    ASSERT_TRUE(thread);
    ThreadOutcome outcome = thread->join();
    EXPECT_TRUE(thread->ended());
    EXPECT_EQ(outcome.panic_message, c.panic);
    EXPECT_EQ(outcome.status.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(outcome.status.error().message(), c.error);
    }
  }
}

TEST(ResultThread, EndedIsFalseWhileRunningAndDetachLetsItGo) {
  std::promise<void> release;
  // A shared future can be copied into both threads, and the single set_value below releases them
  // together.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto thread = ResultThread::start([released, &finished]() -> base::Status {
    released.wait();
    finished = true;
    return {};
  });
  ASSERT_TRUE(thread);
  // The thread cannot get past its wait before the release, so this check does not depend on
  // timing.
  EXPECT_FALSE(thread->ended());
  // Captures just a copy of the future: once detached, this thread may outlive the test's local
  // variables. The first one may refer to `finished` because it is joined before the test returns.
  auto second = ResultThread::start([released]() -> base::Status {
    released.wait();
    return {};
  });
  ASSERT_TRUE(second);
  second->detach();
  EXPECT_FALSE(second->ended());
  EXPECT_FALSE(second->join().status.has_value());  // detached: no outcome
  release.set_value();
  EXPECT_TRUE(thread->join().status.has_value());
  EXPECT_TRUE(finished.load());
}

TEST(RunThreadToEnd, RunsOnANamedThreadWithTheAskedStack) {
  std::size_t stack_size = 0;
  std::string name;
  // The body writes to locals of the test by reference. They are read after the call has returned,
  // when the thread has ended.
  auto outcome = run_thread_to_end({8 * 1024 * 1024, "make-context"}, [&]() -> base::Status {
    pthread_attr_t attributes;
    EXPECT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
    ::pthread_attr_getstacksize(&attributes, &stack_size);
    ::pthread_attr_destroy(&attributes);
    // Linux limits a thread name to 16 bytes with its terminator; "make-context" takes 13.
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name = buffer;
    return base::fail("done");
  });
  ASSERT_TRUE(outcome);
  // At least, not exactly: the system may give more stack than was asked for.
  EXPECT_GE(stack_size, 8u * 1024 * 1024);
  EXPECT_EQ(name, "make-context");
  EXPECT_EQ(outcome->status.error().message(), "done");
  EXPECT_FALSE(outcome->panicked());
}

TEST(RunThreadToEnd, AnEscapingExceptionBecomesThePanicMessage) {
  auto outcome = run_thread_to_end({}, []() -> base::Status { throw std::runtime_error("boom"); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->panic_message, "boom");
}

TEST(RunThreadToEnd, AStackBeyondTheAddressSpaceFailsWithTheSystemText) {
  bool ran = false;
  // 1 << 62 bytes is 4 EiB, more than a process can map, so creating the thread fails. The failure
  // comes back as the call's own error, not as an outcome, and the body does not run.
  auto outcome = run_thread_to_end({std::size_t{1} << 62, ""}, [&]() -> base::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(ran);
  EXPECT_NE(outcome.error().message().find("(os error "), std::string::npos);
}

TEST(ThreadsDeathTest, FailedSpawnOnTheMainThreadEndsTheProcess) {
  EXPECT_TRUE(on_main_thread());
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 101 does not take the
  // test program with it.
  EXPECT_EXIT(expect_thread_spawned(base::fail_errno(EAGAIN)), ::testing::ExitedWithCode(101),
              "failed to spawn thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace quillmox::platform
