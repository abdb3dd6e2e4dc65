// App input sequencing: the numbering per stream, what reaches the agent, the acknowledgements,
// the gap's reconnect request, a full queue, and the failure that ends the reader.
#include "relay_child/reader/app_input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay_child/tests/fake_agent_input.hpp"
#include "relay_child/tests/recorded_log.hpp"

namespace quillmox::relay_child {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

protocol::InputEventV2 input(std::string stream, std::uint64_t seq, std::string_view text) {
  return {std::move(stream), seq, bytes(text)};
}

class AppInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target.emplace(AppInputTarget{
        .agent_input = agent,
        .mouse_mode_state = std::make_shared<MouseModeCell>(),
        .outbound = outbound.sender,
        .reconnect_signal = reconnect.sender,
        .log = log.port(),
    });
  }

  base::Status apply(protocol::InputEventV2 event) {
    return apply_app_input_event(tracker, std::move(event), *target);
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

  std::vector<std::string> agent_calls() { return agent->writes(); }

  std::shared_ptr<testing::RecordingAgentInput> agent =
      std::make_shared<testing::RecordingAgentInput>();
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

  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write one", "write two"}));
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
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write a", "write b"}));
  EXPECT_EQ(acks(), (std::vector<protocol::InputAckV2>{{"s", 1}, {"s", 2}, {"s", 2}}));
}

TEST_F(AppInputTest, AResumeRaisesANewStreamButNeverAKnownOneBeyondWhatWasTaken) {
  ASSERT_TRUE(apply(input("s", 1, "a")));
  protocol::raise_acknowledged(tracker, "s", 10);  // ahead of what was taken: not believed
  EXPECT_EQ(tracker.highest_contiguous_seq, 1u);
  ASSERT_TRUE(apply(input("s", 11, "ahead")));  // a gap: not written, a reconnect asked for
  EXPECT_EQ(reconnect_requests(), 1u);
  ASSERT_TRUE(apply(input("s", 2, "next")));

  protocol::raise_acknowledged(tracker, "fresh", 10);  // unknown: from the phone's 10
  EXPECT_EQ(tracker.highest_contiguous_seq, 10u);
  ASSERT_TRUE(apply(input("fresh", 11, "new")));
  protocol::raise_acknowledged(tracker, "fresh", 3);  // never lowered
  EXPECT_EQ(tracker.highest_contiguous_seq, 11u);

  ASSERT_TRUE(apply(input("other", 1, "x")));  // an input on a new stream starts at 1
  EXPECT_EQ(agent_calls(),
            (std::vector<std::string>{"write a", "write next", "write new", "write x"}));
  EXPECT_EQ(acks(),
            (std::vector<protocol::InputAckV2>{{"s", 1}, {"s", 2}, {"fresh", 11}, {"other", 1}}));
}

// Two phones taking the room from each other, each resending its whole unacknowledged tail on
// its return (its acknowledgements died with the socket it lost, or went to the other phone),
// and numbering on its own stream: every input is written once, in each stream's order.
TEST_F(AppInputTest, TwoPhonesTakingTheRoomFromEachOtherHaveEachInputWrittenOnce) {
  struct Event {
    std::string stream;
    std::optional<std::uint64_t> resume_ack;  // a takeover's resume with the phone's last ack
    std::uint64_t seq = 0;
  };
  const std::vector<Event> events = {
      {"A", 0},
      {"A", {}, 1},
      {"A", {}, 2},
      {"A", {}, 3},  // acks lost
      {"B", 0},
      {"B", {}, 1},
      {"B", {}, 2},  // B takes the room
      {"A", 1},
      {"A", {}, 2},
      {"A", {}, 3},
      {"A", {}, 4},  // A's tail again
      {"B", 0},
      {"B", {}, 1},
      {"B", {}, 2},
      {"B", {}, 3},
      {"A", 2},
      {"A", {}, 3},
      {"A", {}, 4},
      {"A", {}, 5},
      // Interleaved numbers, as two phones typing at once through fast takeovers.
      {"B", {}, 4},
      {"A", {}, 6},
      {"B", {}, 5},
      {"A", {}, 6},
      {"B", {}, 4},
  };
  for (const Event& e : events) {
    if (e.resume_ack) {
      protocol::raise_acknowledged(tracker, e.stream, *e.resume_ack);
    } else {
      ASSERT_TRUE(apply(input(e.stream, e.seq, e.stream + std::to_string(e.seq))));
    }
  }
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write A1", "write A2", "write A3", "write B1",
                                                     "write B2", "write A4", "write B3", "write A5",
                                                     "write B4", "write A6", "write B5"}));
  const std::vector<protocol::InputAckV2> expected_acks = {
      {"A", 1}, {"A", 2}, {"A", 3}, {"B", 1}, {"B", 2}, {"A", 3}, {"A", 3},
      {"A", 4}, {"B", 2}, {"B", 2}, {"B", 3}, {"A", 4}, {"A", 4}, {"A", 5},
      {"B", 4}, {"A", 6}, {"B", 5}, {"A", 6}, {"B", 5}};
  EXPECT_EQ(acks(), expected_acks);
  EXPECT_EQ(reconnect_requests(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(AppInputTest, WheelReportsAreRewrittenOnlyWhenAsked) {
  ASSERT_TRUE(apply(input("s", 1, "x\x1b[<64;1;1M")));  // another kind: unchanged
  target->rewrite_wheel_reports = true;  // opencode; the agent asked for no mouse reports
  ASSERT_TRUE(apply(input("s", 2, "y\x1b[<64;1;1M")));
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write x\x1b[<64;1;1M", "write y"}));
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

TEST_F(AppInputTest, AFailedAgentInputEndsTheReaderWithoutAnAcknowledgement) {
  agent->set_failure("Input/output error (os error 5)");
  base::Status status = apply(input("s", 1, "k"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full_text(),
            "failed to write terminal input: Input/output error (os error 5)");
  EXPECT_EQ(tracker.highest_contiguous_seq, 1u);  // counted as accepted
  // A duplicate writes nothing: it is dropped unacknowledged and the reader goes on.
  EXPECT_TRUE(apply(input("s", 1, "k")));
  EXPECT_TRUE(acks().empty());
}

TEST_F(AppInputTest, AFullQueueTakesNothingAndTheGapsBehindItAreQuiet) {
  ASSERT_TRUE(apply(input("s", 1, "a")));
  agent->set_full(true);
  ASSERT_TRUE(apply(input("s", 2, "b")));  // refused: not accepted, not acknowledged
  EXPECT_EQ(tracker.highest_contiguous_seq, 1u);
  ASSERT_TRUE(apply(input("s", 3, "c")));  // out of order behind it: no WARN, no reconnect
  ASSERT_TRUE(apply(input("s", 1, "a")));  // a duplicate's acknowledgement is refused too
  EXPECT_EQ(reconnect_requests(), 0u);
  EXPECT_TRUE(log.lines().empty());

  agent->set_full(false);  // the agent read everything: the app resends from its ack
  ASSERT_TRUE(apply(input("s", 2, "b")));
  ASSERT_TRUE(apply(input("s", 3, "c")));
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write a", "write b", "write c"}));
  EXPECT_EQ(acks(), (std::vector<protocol::InputAckV2>{{"s", 1}, {"s", 2}, {"s", 3}}));
}

// The real queue on a terminal that is not read: the reader never waits; each acknowledgement
// follows its write, then waits (on the queue's thread, before the next write) for room in the
// outbound queue.
TEST_F(AppInputTest, TheAcknowledgementFollowsTheWriteAndWaitsForRoomButTheReaderDoesNot) {
  auto terminal = std::make_shared<testing::FakeTerminal::Shared>();
  testing::FakeTerminal::set_reading(*terminal, false);
  auto queue = platform::InputQueue::start(std::make_unique<testing::FakeTerminal>(terminal));
  ASSERT_TRUE(queue);
  target->agent_input = *queue;
  OutboundQueue small = OutboundQueue::bounded(1);
  ASSERT_TRUE(small.sender.try_send(outbound::PtyOutput{{1}}).sent());
  target->outbound = small.sender;

  ASSERT_TRUE(apply(input("s", 1, "k")));
  ASSERT_TRUE(apply(input("s", 2, "l")));
  ASSERT_TRUE(apply(input("s", 1, "k")));  // a duplicate: acknowledged after both are written
  EXPECT_EQ(tracker.highest_contiguous_seq, 2u);
  testing::FakeTerminal::set_reading(*terminal, true);
  // The first acknowledgement waits for room, and the next write behind it.
  ASSERT_TRUE(testing::FakeTerminal::wait_for_received(*terminal, "k"));
  EXPECT_EQ(testing::FakeTerminal::received(*terminal), "k");

  std::vector<protocol::InputAckV2> got;
  const auto deadline = Clock::now() + 10s;
  while (got.size() < 3 && Clock::now() < deadline) {
    auto item = small.receiver.try_receive();
    if (item.status != platform::ReceiveStatus::kReceived) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (const auto* message = std::get_if<outbound::Message>(&*item.value))
      got.push_back(std::get<protocol::InputAckV2>(message->message.value));
  }
  EXPECT_EQ(got, (std::vector<protocol::InputAckV2>{{"s", 1}, {"s", 2}, {"s", 2}}));
  EXPECT_EQ(testing::FakeTerminal::received(*terminal), "kl");
}

TEST_F(AppInputTest, AGoneWriterDropsTheAcknowledgementQuietly) {
  outbound.receiver.close();
  ASSERT_TRUE(apply(input("s", 1, "k")));
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"write k"}));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quillmox::relay_child
