// App input sequencing: the numbering per stream, what reaches the agent, the acknowledgements,
// the gap's reconnect request and the failures that end the reader.
#include "relay_child/reader/app_input.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay_child/tests/recorded_log.hpp"

namespace quillmox::relay_child {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what the agent was given; a write or flush can fail, and writes can be held.
class FakeAgentInput final : public AgentInput {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;  // "write <bytes>", "flush"
    std::optional<std::string> fail_write;
    std::optional<std::string> fail_flush;
    bool hold = false;
    bool held = false;
  };
  explicit FakeAgentInput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Status write_all(std::string_view bytes) override {
    std::unique_lock lock(shared_->mutex);
    shared_->held = shared_->hold;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return !shared_->hold; });
    if (shared_->fail_write) return base::fail(*shared_->fail_write);
    shared_->calls.push_back("write " + std::string(bytes));
    return {};
  }
  base::Status flush() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->fail_flush) return base::fail(*shared_->fail_flush);
    shared_->calls.emplace_back("flush");
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

protocol::InputEventV2 input(std::string stream, std::uint64_t seq, std::string_view text) {
  return {std::move(stream), seq, bytes(text)};
}

class AppInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built =
        platform::Runtime::build(platform::RuntimeOptions{.workers = 2, .blocking_threads = 2});
    ASSERT_TRUE(built.has_value());
    runtime = std::move(*built);
    target.emplace(AppInputTarget{
        .runtime = *runtime,
        .pty_writer_cell = std::make_shared<PtyWriterCell>(std::make_unique<FakeAgentInput>(agent)),
        .mouse_mode_state = std::make_shared<MouseModeCell>(),
        .outbound = outbound.sender,
        .reconnect_signal = reconnect.sender,
        .log = log.port(),
    });
  }

  base::Status apply(protocol::InputEventV2 event) {
    return runtime->block_on(apply_app_input_event(tracker, std::move(event), *target));
  }

  // The acknowledgements queued so far.
  std::vector<protocol::InputAckV2> acks() {
    std::vector<protocol::InputAckV2> out;
    for (;;) {
      auto got = outbound.receiver.try_receive();
      if (got.status != platform::ReceiveStatus::kReceived) return out;
      out.push_back(
          std::get<protocol::InputAckV2>(std::get<outbound::Message>(*got.value).message.value));
    }
  }

  std::size_t reconnect_requests() {
    std::size_t n = 0;
    while (reconnect.receiver.try_receive().status == platform::ReceiveStatus::kReceived) ++n;
    return n;
  }

  std::vector<std::string> agent_calls() {
    std::lock_guard lock(agent->mutex);
    return agent->calls;
  }

  std::unique_ptr<platform::Runtime> runtime;
  std::shared_ptr<FakeAgentInput::Shared> agent = std::make_shared<FakeAgentInput::Shared>();
  OutboundQueue outbound = make_outbound_queue();
  ReconnectSignal reconnect = make_reconnect_signal();
  testing::RecordedLog log;
  std::optional<AppInputTarget> target;
  protocol::InputTracker tracker;
};

TEST(AppInputDecision, DuplicateAcceptGap) {
  protocol::InputTracker tracker{"s", 5};
  struct Case {
    std::uint64_t seq;
    InputSeqDecision decision;
    std::uint64_t highest_after;
  };
  const Case cases[] = {
      {0, InputSeqDecision::kDuplicate, 5}, {5, InputSeqDecision::kDuplicate, 5},
      {7, InputSeqDecision::kGap, 5},       {6, InputSeqDecision::kAccept, 6},
      {6, InputSeqDecision::kDuplicate, 6}, {UINT64_MAX, InputSeqDecision::kGap, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(decide_input_seq(tracker, c.seq), c.decision) << c.seq;
    EXPECT_EQ(tracker.highest_contiguous_seq, c.highest_after) << c.seq;
  }
  protocol::InputTracker at_max{"s", UINT64_MAX};
  EXPECT_EQ(decide_input_seq(at_max, UINT64_MAX), InputSeqDecision::kDuplicate);
  EXPECT_EQ(input_ack(protocol::InputTracker{}), (protocol::InputAckV2{"legacy", 0}));
}

TEST_F(AppInputTest, SequenceZeroOneTwoFour) {
  const std::pair<std::uint64_t, std::string_view> events[] = {
      {0, "zero"}, {1, "one"}, {2, "two"}, {4, "four"}};
  for (const auto& [seq, text] : events) ASSERT_TRUE(apply(input("s", seq, text)));

  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write one", "flush", "write two", "flush"}));
  // 0 is a duplicate acknowledged with 0; 4 gets no acknowledgement.
  EXPECT_EQ(acks(), (std::vector<protocol::InputAckV2>{{"s", 0}, {"s", 1}, {"s", 2}}));
  EXPECT_EQ(reconnect_requests(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN terminal input sequence gap stream=s seq=4 "
                                                  "highest_contiguous=2; reconnecting transport"});
  EXPECT_EQ(tracker.highest_contiguous_seq, 2u);
}

TEST_F(AppInputTest, ADuplicateIsAcknowledgedWithTheCurrentPositionAndNotWritten) {
  ASSERT_TRUE(apply(input("s", 1, "a")));
  ASSERT_TRUE(apply(input("s", 2, "b")));
  ASSERT_TRUE(apply(input("s", 1, "a")));
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write a", "flush", "write b", "flush"}));
  EXPECT_EQ(acks(), (std::vector<protocol::InputAckV2>{{"s", 1}, {"s", 2}, {"s", 2}}));
}

TEST_F(AppInputTest, AResumeToTenOnTheSameStreamAndOnANewOne) {
  ASSERT_TRUE(apply(input("s", 1, "a")));
  protocol::raise_acknowledged(tracker, "s", 10);
  ASSERT_TRUE(apply(input("s", 10, "dup")));
  ASSERT_TRUE(apply(input("s", 11, "next")));

  protocol::raise_acknowledged(tracker, "fresh", 10);  // reset to 0, then raised to 10
  EXPECT_EQ(tracker.highest_contiguous_seq, 10u);
  ASSERT_TRUE(apply(input("fresh", 11, "new")));
  protocol::raise_acknowledged(tracker, "fresh", 3);  // never lowered
  EXPECT_EQ(tracker.highest_contiguous_seq, 11u);

  ASSERT_TRUE(apply(input("other", 1, "x")));  // an input on another stream restarts the numbering
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write a", "flush", "write next", "flush",
                                                     "write new", "flush", "write x", "flush"}));
  EXPECT_EQ(acks(), (std::vector<protocol::InputAckV2>{
                        {"s", 1}, {"s", 10}, {"s", 11}, {"fresh", 11}, {"other", 1}}));
}

TEST_F(AppInputTest, WheelReportsAreRewrittenOnlyWhenAsked) {
  ASSERT_TRUE(apply(input("s", 1, "x\x1b[<64;1;1M")));  // another kind: unchanged
  target->rewrite_wheel_reports = true;  // opencode; the agent asked for no mouse reports
  ASSERT_TRUE(apply(input("s", 2, "y\x1b[<64;1;1M")));
  EXPECT_EQ(agent_calls(),
            (std::vector<std::string>{"write x\x1b[<64;1;1M", "flush", "write y", "flush"}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "INFO terminal_input_wheel_rewrite encoding=Disabled reports=1 bytes=1"});
}

TEST_F(AppInputTest, DiagnosticLinesNameTheDecision) {
  target->diagnostics_label = "codex";
  ASSERT_TRUE(apply(input("s", 1, "\x1b[A")));
  ASSERT_TRUE(apply(input("s", 1, "\x1b[A")));
  ASSERT_TRUE(apply(input("s", 3, "z")));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "INFO " + format_terminal_input_diag(
                                    "codex", "s", 1, InputSeqDecision::kAccept, bytes("\x1b[A")));
  EXPECT_NE(lines[1].find("decision=Duplicate"), std::string::npos);
  EXPECT_NE(lines[2].find("decision=Gap"), std::string::npos);
  EXPECT_EQ(lines[3].rfind("WARN terminal input sequence gap", 0), 0u);
}

TEST_F(AppInputTest, FailuresEndTheReaderWithoutAnAcknowledgement) {
  struct Case {
    std::optional<std::string> fail_write, fail_flush;
    bool poison;
    std::string error;
  };
  const Case cases[] = {
      {"Broken pipe (os error 32)", std::nullopt, false,
       "failed to write terminal input: Broken pipe (os error 32)"},
      {std::nullopt, "Input/output error (os error 5)", false,
       "failed to flush terminal input: Input/output error (os error 5)"},
      {std::nullopt, std::nullopt, true, "pty writer lock poisoned"},
  };
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard lock(agent->mutex);
      agent->fail_write = c.fail_write;
      agent->fail_flush = c.fail_flush;
    }
    if (c.poison) target->pty_writer_cell->poison_for_test();
    base::Status status = apply(input("s", ++seq, "k"));
    ASSERT_FALSE(status) << c.error;
    EXPECT_EQ(status.error().full_text(), c.error);
    EXPECT_EQ(tracker.highest_contiguous_seq, seq);  // counted as accepted
    EXPECT_TRUE(acks().empty());
  }
}

TEST_F(AppInputTest, TheAcknowledgementWaitsForTheWriteAndForRoomInTheQueue) {
  OutboundQueue small = OutboundQueue::bounded(1);
  ASSERT_TRUE(small.sender.try_send(outbound::PtyOutput{{1}}).sent());
  target->outbound = small.sender;
  {
    std::lock_guard lock(agent->mutex);
    agent->hold = true;
  }
  std::atomic<bool> done{false};
  boost::asio::co_spawn(
      runtime->executor(),
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::awaitable<base::Status> applying =
            apply_app_input_event(tracker, input("s", 1, "k"), *target);
        base::Status status = co_await std::move(applying);
        EXPECT_TRUE(status);
        done = true;
      },
      boost::asio::detached);
  {
    std::unique_lock lock(agent->mutex);
    ASSERT_TRUE(agent->changed.wait_for(lock, 10s, [&] { return agent->held; }));
    agent->hold = false;  // the write was in progress with nothing queued yet
  }
  agent->changed.notify_all();

  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());  // the queue is full: still waiting to acknowledge
  EXPECT_EQ(small.receiver.try_receive().value->index(), 0u);
  const auto deadline = Clock::now() + 10s;
  while (!done && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done.load());
  auto ack = small.receiver.try_receive();
  ASSERT_EQ(ack.status, platform::ReceiveStatus::kReceived);
  EXPECT_EQ(std::get<protocol::InputAckV2>(std::get<outbound::Message>(*ack.value).message.value),
            (protocol::InputAckV2{"s", 1}));
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write k", "flush"}));
}

TEST_F(AppInputTest, AGoneWriterDropsTheAcknowledgementQuietly) {
  outbound.receiver.close();
  ASSERT_TRUE(apply(input("s", 1, "k")));
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write k", "flush"}));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quillmox::relay_child
