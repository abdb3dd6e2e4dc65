// The per-request workspace task: the service on the blocking pool, the diagnostic line, the
// answer on the writer's queue in finishing order, and what happens when either end fails.
#include "relay_child/reader/workspace_request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async_queue_tasks.hpp"
#include "platform/runtime_tasks.hpp"
#include "relay_child/tests/recorded_log.hpp"
#include "protocol/plain_msg.hpp"
#include "testing/workspace/fake_workspace_service.hpp"

namespace quillmox::relay_child {
namespace {

using namespace std::chrono_literals;
using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceResponseEnvelope;
using quillmox::testing::FakeRequestScript;
using quillmox::testing::FakeWorkspaceService;
using Clock = std::chrono::steady_clock;

// Builds an envelope in which the id and the operation vary between tests. The fake service finds
// scripts and gates by that id.
protocol::WorkspaceRequestEnvelope request(
    std::string id, protocol::WorkspaceRequest operation = protocol::workspace_op::GitStatus{}) {
  return {std::move(id), "0123456789abcdef0123456789abcdef", 0, std::nullopt, std::move(operation)};
}

// A clock that moves by `step` on every reading.
MonotonicClock stepping_clock(Clock::duration step) {
  // The time sits behind a shared pointer, so copies of the clock go on from one another's
  // readings. Starting at one hour leaves room for negative steps. With a step of 42 ms the first
  // reading is 1 h and the second 1 h + 42 ms.
  auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1h);
  return [now, step] {
    const Clock::time_point reading = *now;
    *now += step;
    return reading;
  };
}

// Gives each test a fresh runtime, outbound queue and log. Four blocking threads leave room for
// two gated requests to be held at the same time.
class WorkspaceRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built =
        platform::Runtime::build(platform::RuntimeOptions{.workers = 2, .blocking_threads = 4});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the runtime
    // without checking it.
    ASSERT_TRUE(built.has_value());
    runtime = std::move(*built);
  }

  // The default step of zero freezes the clock, which makes the logged line exact: elapsed_ms=0.
  WorkspaceRequestPorts ports(Clock::duration step = 0ms) {
    return {stepping_clock(step), log.port()};
  }

  // Blocks until the task has ended, so the log and the queue can be checked right after it
  // returns. With a full queue and nobody receiving it would hang, which is why the full-queue
  // test uses start_workspace_request instead.
  void run(protocol::WorkspaceRequestEnvelope envelope,
           std::shared_ptr<workspace::WorkspaceService> service, WorkspaceRequestPorts task_ports) {
    runtime->block_on(run_workspace_request(*runtime, std::move(envelope), std::move(service),
                                            queue.sender, std::move(task_ports)));
  }

  // The next queued answer, waiting up to 10 s.
  std::optional<WorkspaceResponseEnvelope> next_answer() {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      platform::TryReceiveResult<RelayOutbound> got = queue.receiver.try_receive();
      if (got.status == platform::ReceiveStatus::kReceived) {
        // An item of another kind is taken off the queue and gives nullopt, so an unexpected item
        // fails the test at once instead of being skipped.
        auto* message = std::get_if<outbound::Message>(&*got.value);
        if (message == nullptr) return std::nullopt;
        auto* response = std::get_if<WorkspaceResponseEnvelope>(&message->message.value);
        if (response == nullptr) return std::nullopt;
        return std::move(*response);
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Takes an item off the queue if there is one, and is also false for a closed queue, so it
  // belongs after the answers have been read.
  bool queue_is_empty() {
    return queue.receiver.try_receive().status == platform::ReceiveStatus::kEmpty;
  }

  std::unique_ptr<platform::Runtime> runtime;
  OutboundQueue queue = make_outbound_queue();
  testing::RecordedLog log;
};

// Encodes the received answer again to get the size that response_bytes has to report. It uses
// EXPECT because a fatal assertion cannot be used in a function that returns a value.
std::uint64_t encoded_length(const WorkspaceResponseEnvelope& response) {
  auto bytes = protocol::encode_plain_msg(protocol::PlainMsg{response});
  EXPECT_TRUE(bytes.has_value());
  return bytes ? bytes->size() : 0;
}

TEST_F(WorkspaceRequestTest, TheStandInIsAnsweredUnsupportedAndLogged) {
  // This project id differs from the one in request(), so the check on the answer shows that the
  // id comes from the service and is not echoed from the request.
  auto service = workspace::new_unavailable_workspace_service("fedcba9876543210fedcba9876543210");
  // The logged 42 ms is exactly one step, so the two readings that are compared follow each other
  // directly.
  run(request("r1"), service, ports(42ms));

  std::optional<WorkspaceResponseEnvelope> answer = next_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->request_id, "r1");
  EXPECT_EQ(answer->project_id, "fedcba9876543210fedcba9876543210");
  // Index 1 is the error alternative. Stopping here on a mismatch keeps std::get below from
  // throwing.
  ASSERT_EQ(answer->result.index(), 1u);
  EXPECT_EQ(std::get<WorkspaceError>(answer->result),
            (WorkspaceError{WorkspaceErrorCode::kUnsupported,
                            "workspace service is not available in this build", false}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO workspace_request op=git_status elapsed_ms=42 response_bytes=" +
                             std::to_string(encoded_length(*answer)) + " error_code=unsupported"});
  EXPECT_TRUE(queue_is_empty());
}

TEST_F(WorkspaceRequestTest, SuccessAndFailureCodesInTheLine) {
  auto service = std::make_shared<FakeWorkspaceService>();
  service->script_request("bad",
                          FakeRequestScript{WorkspaceError{WorkspaceErrorCode::kNotGitRepository,
                                                           "not a git repository", false},
                                            nullptr, false});
  // Each run ends before the next starts, which fixes the order of both the lines and the answers.
  run(request("ok", protocol::workspace_op::Capabilities{}), service, ports());
  run(request("bad"), service, ports());

  const auto ok = next_answer();
  const auto bad = next_answer();
  ASSERT_TRUE(ok && bad);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO workspace_request op=capabilities elapsed_ms=0 response_bytes=" +
                    std::to_string(encoded_length(*ok)) + " error_code=none",
                "INFO workspace_request op=git_status elapsed_ms=0 response_bytes=" +
                    std::to_string(encoded_length(*bad)) + " error_code=not_git_repository"}));
}

TEST(WorkspaceRequestElapsed, WholeMillisecondsAndZeroWhenTheClockGoesBack) {
  const Clock::time_point start = Clock::time_point{} + 1h;
  struct Case {
    Clock::duration after;
    std::uint64_t ms;
  };
  // Part milliseconds are cut off, not rounded: 42'999'999 ns gives 42. A negative difference
  // gives 0 instead of wrapping to a huge unsigned number.
  const Case cases[] = {{0ns, 0},   {999'999ns, 0}, {1ms, 1}, {42'999'999ns, 42},
                        {3s, 3000}, {-1ms, 0},      {-1h, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(elapsed_whole_ms(start, start + c.after), c.ms) << c.after.count();
}

TEST_F(WorkspaceRequestTest, AClockGoingBackwardsLogsZero) {
  // Each reading is 5 ms before the last, so the end lies before the start.
  run(request("r"), std::make_shared<FakeWorkspaceService>(), ports(-5ms));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(" elapsed_ms=0 "), std::string::npos) << log.lines()[0];
}

TEST_F(WorkspaceRequestTest, AnswersGoOutInTheOrderTheRequestsFinish) {
  auto service = std::make_shared<FakeWorkspaceService>();
  auto first_gate = service->gate_request("first");
  auto second_gate = service->gate_request("second");
  start_workspace_request(*runtime, request("first"), service, queue.sender, ports());
  start_workspace_request(*runtime, request("second"), service, queue.sender, ports());
  // Neither gate is open yet, so if the second request had to wait for the first to finish, it
  // would not get into the service and this wait would fail.
  ASSERT_TRUE(first_gate->wait_entered());
  ASSERT_TRUE(second_gate->wait_entered());  // both run side by side on the blocking pool

  second_gate->open();
  // Waiting for this answer before opening the first gate makes the order certain; opening both at
  // once would leave it to thread timing.
  auto answer = next_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id, "second");
  first_gate->open();
  answer = next_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id, "first");
}

TEST_F(WorkspaceRequestTest, TheSameIdTwiceRunsTwiceAndIsAnsweredTwice) {
  auto service = std::make_shared<FakeWorkspaceService>();
  run(request("same"), service, ports());
  run(request("same"), service, ports());
  // Both calls reach the service: a repeated id is neither folded into the earlier request nor
  // answered from its result.
  EXPECT_EQ(service->calls(),
            (std::vector<std::string>{"request same git_status", "request same git_status"}));
  for (int i = 0; i < 2; ++i) {
    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, "same");
  }
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(WorkspaceRequestTest, AFullQueueDoesNotBlockTheCaller) {
  // One slot, filled before the request starts, forces the answer to wait for room.
  OutboundQueue small = OutboundQueue::bounded(1);
  ASSERT_TRUE(small.sender.try_send(outbound::PtyOutput{{1}}).sent());
  auto service = std::make_shared<FakeWorkspaceService>();

  start_workspace_request(*runtime, request("waits"), service, small.sender,
                          ports());    // returns at once
  ASSERT_TRUE(log.wait_for_lines(1));  // the line comes before the wait for room
  // Gives the task time to reach its waiting send, so that the filler is taken out while the
  // answer is pending.
  std::this_thread::sleep_for(20ms);
  platform::TryReceiveResult<RelayOutbound> filler = small.receiver.try_receive();
  ASSERT_EQ(filler.status, platform::ReceiveStatus::kReceived);
  EXPECT_EQ(filler.value->index(), 0u);  // the answer did not overtake or replace the queued output

  const auto deadline = Clock::now() + 10s;
  platform::TryReceiveResult<RelayOutbound> got;
  // Tries to receive before looking at the deadline, so got holds the result of the last attempt
  // when the loop ends.
  while ((got = small.receiver.try_receive()).status != platform::ReceiveStatus::kReceived &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(got.status, platform::ReceiveStatus::kReceived);
  const auto& message = std::get<outbound::Message>(*got.value).message;
  EXPECT_EQ(std::get<WorkspaceResponseEnvelope>(message.value).request_id, "waits");
}

TEST_F(WorkspaceRequestTest, AfterTheWriterHasGoneTheLineIsWrittenAndTheAnswerDropped) {
  // With the receiver closed the answer cannot be delivered, yet run() has to return instead of
  // waiting for room.
  queue.receiver.close();
  run(request("late"), std::make_shared<FakeWorkspaceService>(), ports());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("INFO workspace_request op=git_status ", 0), 0u);
  // Compares against kReceived and not through queue_is_empty(), because a closed queue need not
  // report kEmpty.
  EXPECT_NE(queue.receiver.try_receive().status, platform::ReceiveStatus::kReceived);
}

TEST_F(WorkspaceRequestTest, AThrowingOperationLeavesNeitherLineNorAnswer) {
  auto service = std::make_shared<FakeWorkspaceService>();
  // The last flag makes the operation throw. The exception must stay inside the task: run()
  // returns normally, and the recorded call proves that the service was reached.
  service->script_request("boom", FakeRequestScript{std::nullopt, nullptr, true});
  run(request("boom"), service, ports());
  EXPECT_EQ(service->calls(), std::vector<std::string>{"request boom git_status"});
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(queue_is_empty());

  run(request("after"), service, ports());  // the next request is served as usual
  auto answer = next_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id, "after");
}

TEST_F(WorkspaceRequestTest, TheServiceReferenceIsReleasedWhenTheJobEnds) {
  auto service = std::make_shared<FakeWorkspaceService>();
  run(request("r"), service, ports());
  // The one reference left is the test's own. A copy kept by the finished task or by the pool
  // would keep the service alive after its last request.
  EXPECT_EQ(service.use_count(), 1);
}

}  // namespace
}  // namespace quillmox::relay_child
