#include "relay_child/reader/app_input.hpp"

#include <string_view>
#include <utility>

#include "relay_child/console/mouse_wheel.hpp"

namespace quillmox::relay_child {

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The bytes the agent gets: the app's own, or with its wheel reports in the agent's encoding.
std::string bytes_for_agent(std::string bytes, AppInputTarget& target) {
  if (!target.rewrite_wheel_reports) return bytes;
  const MouseReportEncoding encoding = mouse_report_encoding(*target.mouse_mode_state);
  RewrittenInput rewritten = rewrite_app_wheel_reports(bytes, encoding);
  if (rewritten.count == 0) return bytes;
  target.log("INFO", "terminal_input_wheel_rewrite encoding=" + std::string(to_string(encoding)) +
                         " reports=" + std::to_string(rewritten.count) +
                         " bytes=" + std::to_string(rewritten.bytes.size()));
  return std::move(rewritten.bytes);
}

// Queued behind the event's bytes (or in a duplicate's place): sent once they are written.
AgentInput::Written acknowledge_when_written(const protocol::InputTracker& tracker,
                                             const AppInputTarget& target) {
  return [outbound = target.outbound, ack = input_ack(tracker)]() mutable {
    // The writer task drains the queue; a closed one (the writer has gone) drops the ack.
    (void)outbound.blocking_send(outbound::Message{protocol::PlainMsg{ack}});
  };
}

base::Status input_write_failed(const AgentInput& queue) {
  return base::fail("failed to write terminal input",
                    queue.failure().value_or(base::Error("the agent's input has ended")));
}

}  // namespace

InputSeqDecision decide_input_seq(protocol::InputTracker& tracker, std::uint64_t input_seq) {
  if (input_seq <= tracker.highest_contiguous_seq) return InputSeqDecision::kDuplicate;
  if (input_seq != tracker.highest_contiguous_seq + 1) return InputSeqDecision::kGap;
  tracker.highest_contiguous_seq = input_seq;
  return InputSeqDecision::kAccept;
}

protocol::InputAckV2 input_ack(const protocol::InputTracker& tracker) {
  return {std::string(tracker.reported_stream_id()), tracker.highest_contiguous_seq};
}

base::Status apply_app_input_event(protocol::InputTracker& tracker, protocol::InputEventV2 event,
                                   AppInputTarget& target) {
  protocol::replace_string_if_changed(tracker, event.input_stream_id);
  const std::uint64_t position = tracker.highest_contiguous_seq;
  const InputSeqDecision decision = decide_input_seq(tracker, event.input_seq);
  if (target.diagnostics_label) {
    target.log("INFO",
               format_terminal_input_diag(*target.diagnostics_label, tracker.reported_stream_id(),
                                          event.input_seq, decision, event.bytes));
  }
  AgentInput& agent = *target.agent_input;

  if (decision == InputSeqDecision::kGap) {
    // Behind a refused event every later one is out of order; the stall's end reconnects.
    if (agent.refusing()) return {};
    target.log("WARN",
               "terminal input sequence gap stream=" + std::string(tracker.reported_stream_id()) +
                   " seq=" + std::to_string(event.input_seq) + " highest_contiguous=" +
                   std::to_string(tracker.highest_contiguous_seq) + "; reconnecting transport");
    (void)target.reconnect_signal.try_send(
        ReconnectRequest{});  // unbounded: only a gone reader refuses
    return {};
  }

  std::string bytes;
  if (decision == InputSeqDecision::kAccept) bytes = bytes_for_agent(as_text(event.bytes), target);
  switch (agent.push(std::move(bytes), acknowledge_when_written(tracker, target))) {
    case InputPush::kQueued: return {};
    case InputPush::kFull:
      tracker.highest_contiguous_seq = position;  // not taken: the app keeps it and resends
      return {};
    case InputPush::kFailed:
      // A duplicate writes nothing, so only an accepted event ends the reader.
      if (decision == InputSeqDecision::kDuplicate) return {};
      return input_write_failed(agent);
  }
  return {};
}

}  // namespace quillmox::relay_child
