// The panic hook and the top-level handlers that report through it.
#include "platform/panic.hpp"

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_tasks.hpp"
#include "platform/threads.hpp"

namespace quillmox::platform {
namespace {

using ::testing::HasSubstr;

// Records every panic while it is installed; puts the previous hook back at the end.
class RecordingHook {
 public:
  // The hook keeps a pointer to this object, so the object must stay in place until its destructor
  // has installed the previous hook again.
  RecordingHook() {
    previous_ = set_panic_hook([this](const PanicInfo& info) {
      // Panics are also reported from threads that the tests start, hence the lock; seen() copies
      // the list under the same lock so that a test can inspect it without holding it.
      std::lock_guard lock(mutex_);
      seen_.push_back(info);
    });
  }
  ~RecordingHook() { set_panic_hook(previous_); }
  std::vector<PanicInfo> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  PanicHook previous_;
  std::mutex mutex_;
  std::vector<PanicInfo> seen_;
};

TEST(PanicHook, SetGivesBackThePreviousHookAndTheFirstIsTheDefault) {
  int calls = 0;
  PanicHook first = set_panic_hook([&](const PanicInfo&) { ++calls; });
  testing::internal::CaptureStderr();
  first(PanicInfo{"f.cpp", 1, "m", "0: f", "the default line"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the default line\n");
  // Putting the first hook back hands over the counting one, and calling that directly proves
  // which hook came back: calls goes from 0 to 1.
  PanicHook mine = set_panic_hook(first);
  mine(PanicInfo{});
  EXPECT_EQ(calls, 1);
  testing::internal::CaptureStderr();
  // An empty report line prints nothing at all, not even the line feed that follows a filled one.
  default_panic_hook(PanicInfo{"f.cpp", 1, "m", "0: f", ""});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PanicText, IsThePayloadWhenItIsText) {
  // Throws its argument by value to get a genuine exception_ptr for each payload type. The literal
  // arrives as a const char*, and the 7 stands for payloads that hold no text.
  auto text_of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return panic_text(std::current_exception());
    }
  };
  EXPECT_EQ(text_of(std::runtime_error("what text")), "what text");
  EXPECT_EQ(text_of("static text"), "static text");
  EXPECT_EQ(text_of(std::string("owned text")), "owned text");
  EXPECT_EQ(text_of(7), std::nullopt);
  EXPECT_EQ(panic_message(text_of(7)), "unknown panic");
}

TEST(Panic, CarriesItsSiteAndTheStackWhereItWasRaised) {
  RecordingHook hook;
  // Must name the line of the base::panic call, two below this one; adjust the offset when lines
  // are added between them.
  const std::uint32_t line = __LINE__ + 2;
  try {
    base::panic("raised here");
  } catch (...) {
    PanicInfo info = report_current_panic([](const auto& text) { return "line: " + *text; });
    EXPECT_EQ(info.message, "raised here");
    EXPECT_EQ(info.report_line, "line: raised here");
  }
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].file, HasSubstr("panic_test.cpp"));
  EXPECT_EQ(seen[0].line, line);
  // Frames are numbered from 0, one a line, without a final line feed.
  EXPECT_THAT(seen[0].backtrace, ::testing::StartsWith("0: "));
  EXPECT_THAT(seen[0].backtrace, HasSubstr("\n1: "));
  EXPECT_NE(seen[0].backtrace.back(), '\n');
}

TEST(Panic, OtherExceptionsTakeTheHandlersSiteAndAReportedPanicIsNotReportedAgain) {
  RecordingHook hook;
  std::uint32_t handler_line = 0;
  try {
    throw 7;
  } catch (...) {
    // An int carries no site of its own, so the record is expected to name the handler: the next
    // line, where report_current_panic is called.
    handler_line = __LINE__ + 1;
    report_current_panic([](const auto&) { return std::string("int"); });
  }
  try {
    // A panic marked as reported still yields its message to the handler but adds no record, so
    // the single record counted below belongs to the int.
    throw base::Panic("again", "x.cpp", 3, "0: f").as_reported();
  } catch (...) {
    EXPECT_EQ(report_current_panic([](const auto&) { return std::string(); }).message, "again");
  }
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "unknown panic");
  EXPECT_EQ(seen[0].line, handler_line);
  EXPECT_FALSE(seen[0].backtrace.empty());
}

TEST(TopLevelHandlers, ThreadsReportOncePerPanicWithTheirLines) {
  RecordingHook hook;
  // Each thread is joined before the next one starts, which fixes the order of the three records
  // checked by index below.
  auto thread = spawn_thread([] { base::panic("thread boom"); });
  ASSERT_TRUE(thread);
  thread->join();
  // Builds the spawn failure from EAGAIN, so no real thread shortage is needed. The report line
  // expected for it has its own wording instead of the general prefix for an ended thread.
  auto stopped = spawn_thread([] { expect_thread_spawned(base::fail_errno(EAGAIN)); });
  ASSERT_TRUE(stopped);
  stopped->join();
  auto result = ResultThread::start([]() -> base::Status { throw std::runtime_error("result"); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->join().panic_message, "result");
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].report_line, "thread ended by an unexpected error: thread boom");
  EXPECT_EQ(seen[1].report_line,
            "failed to spawn thread: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(seen[2].message, "result");
  EXPECT_EQ(seen[2].report_line, "");  // its owner says what it says
}

// The co_return is never reached but makes this a coroutine, so the exception is thrown when the
// runtime runs the task and not while the argument for spawn is being built.
boost::asio::awaitable<void> failing_task() {
  throw std::runtime_error("task boom");
  co_return;
}

TEST(TopLevelHandlers, RuntimeTasksAndBlockingJobsReportOncePerPanic) {
  RecordingHook hook;
  auto runtime = Runtime::build({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  Runtime& rt = **runtime;
  rt.spawn(failing_task());
  // A job's panic reaches its waiter as a reported panic; letting it out adds no record.
  std::promise<void> waiter_ended;
  // The runtime and the promise are passed as parameters because the coroutine frame keeps those.
  // Captures would stay in the temporary lambda, which is gone once this statement ends while the
  // task still runs.
  rt.spawn([](Runtime& rt, std::promise<void>& ended) -> boost::asio::awaitable<void> {
    // The destructor also runs while the job's exception unwinds the coroutine, so the promise is
    // fulfilled although the co_await throws.
    struct Signal {
      std::promise<void>& ended;
      ~Signal() { ended.set_value(); }
    } signal{ended};
    co_await rt.spawn_blocking([]() -> int { base::panic("job boom"); });
  }(rt, waiter_ended));
  ASSERT_EQ(waiter_ended.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  runtime->reset();  // waits for the workers, so every report is in
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The failing task and the blocking job are independent, so their records may come in either
  // order and are compared without one.
  std::vector<std::string> lines{seen[0].report_line, seen[1].report_line};
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("asynchronous task failed: task boom",
                                                     "blocking job failed: job boom"));
}

TEST(TerminateHandlerDeathTest, AnUnguardedThreadsExceptionEndsTheProcessWith101) {
  // This style runs the test program afresh for the dying process instead of continuing from a
  // bare fork, which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A plain std::thread has no handler around its function, so the exception leads to
  // std::terminate. The installed handler has to exit with 101, since an abort would end the
  // process by a signal and ExitedWithCode would not match.
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::thread([] { throw std::runtime_error("unguarded"); }).join();
      },
      ::testing::ExitedWithCode(101),
      "terminate called after throwing an instance of 'std::runtime_error'\n  what\\(\\):  "
      "unguarded");
}

}  // namespace
}  // namespace quillmox::platform
