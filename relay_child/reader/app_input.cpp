#include "relay_child/reader/app_input.hpp"

#include <exception>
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

// Write and flush as one unit under the lock, so no other writer's chunk comes between.
base::Status write_to_agent(PtyWriterCell& cell, std::string_view bytes) {
  try {
    auto writer = cell.lock();
    if (!writer) return base::fail("pty writer lock poisoned");
    if (!**writer)
      return base::fail("failed to write terminal input", base::Error("the terminal has no input"));
    if (auto written = (**writer)->write_all(bytes); !written)
      return base::fail("failed to write terminal input", std::move(written).error());
    if (auto flushed = (**writer)->flush(); !flushed)
      return base::fail("failed to flush terminal input", std::move(flushed).error());
    return {};
  } catch (
      const std::exception& e) {  // the cell is poisoned by now; nothing leaves the pool thread
    return base::fail("failed to write terminal input", base::Error(e.what()));
  }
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

boost::asio::awaitable<base::Status> apply_app_input_event(protocol::InputTracker& tracker,
                                                           protocol::InputEventV2 event,
                                                           AppInputTarget& target) {
  protocol::replace_string_if_changed(tracker, event.input_stream_id);
  const InputSeqDecision decision = decide_input_seq(tracker, event.input_seq);
  if (target.diagnostics_label) {
    target.log("INFO",
               format_terminal_input_diag(*target.diagnostics_label, tracker.reported_stream_id(),
                                          event.input_seq, decision, event.bytes));
  }

  if (decision == InputSeqDecision::kGap) {
    target.log("WARN",
               "terminal input sequence gap stream=" + std::string(tracker.reported_stream_id()) +
                   " seq=" + std::to_string(event.input_seq) + " highest_contiguous=" +
                   std::to_string(tracker.highest_contiguous_seq) + "; reconnecting transport");
    (void)target.reconnect_signal.try_send(
        ReconnectRequest{});  // unbounded: only a gone reader refuses
    co_return base::Status{};
  }

  if (decision == InputSeqDecision::kAccept) {
    std::string bytes = bytes_for_agent(as_text(event.bytes), target);
    boost::asio::awaitable<base::Status> job =
        target.runtime.spawn_blocking([cell = target.pty_writer_cell, bytes = std::move(bytes)] {
          return write_to_agent(*cell, bytes);
        });
    base::Status written = co_await std::move(job);
    if (!written) co_return written;
  }

  boost::asio::awaitable<platform::SendResult<RelayOutbound>> send =
      target.outbound.send(outbound::Message{protocol::PlainMsg{input_ack(tracker)}});
  (void)co_await std::move(send);  // a closed queue (the writer has gone) drops it
  co_return base::Status{};
}

}  // namespace quillmox::relay_child
