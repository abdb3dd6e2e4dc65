#pragma once
// The app's input to the agent: numbered per input stream, written to the pseudo-terminal exactly
// once and in order, and acknowledged. The relay reader keeps one `protocol::InputTracker` across
// reconnects and calls these for input, resume and resize events; a gap asks for a reconnect, so
// the app resends from its last acknowledgement.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "relay_child/session/diagnostics.hpp"
#include "relay_child/console/input_filter.hpp"
#include "relay_child/session/log.hpp"
#include "relay_child/agent/pty_cells.hpp"
#include "relay_child/session/session_queues.hpp"
#include "platform/runtime.hpp"
#include "protocol/input_stream.hpp"
#include "protocol/session_records.hpp"

namespace quillmox::relay_child {

// Places one input event on its stream, which must already be adopted: at or below the position
// it is a duplicate, right after it is accepted (and the position advances), beyond it a gap.
InputSeqDecision decide_input_seq(protocol::InputTracker& tracker, std::uint64_t input_seq);

// The acknowledgement of the current position ("legacy" while no stream is known).
protocol::InputAckV2 input_ack(const protocol::InputTracker& tracker);

// What applying app input reaches besides the bookkeeping.
struct AppInputTarget {
  platform::Runtime& runtime;  // the write and flush run on its blocking pool
  std::shared_ptr<PtyWriterCell> pty_writer_cell;
  std::shared_ptr<MouseModeCell> mouse_mode_state;
  platform::QueueSender<RelayOutbound> outbound;
  platform::QueueSender<ReconnectRequest> reconnect_signal;
  // Sessions of the kind opencode get the app's SGR wheel reports in the agent's own encoding.
  bool rewrite_wheel_reports = false;
  // Present when terminal diagnostics are on: a line per event.
  std::optional<std::string> diagnostics_label = std::nullopt;
  LogFunction log = [](std::string_view level, std::string_view message) {
    log_message(level, message);
  };
};

// Applies one input event. An accepted event is written and flushed as one unit under the writer
// lock before its acknowledgement is queued; the acknowledgement waits for room in the queue, so
// the reader reads no further frame until it is queued (a closed queue drops it). A gap logs a
// WARN, requests a reconnect and drops the bytes. Fails, ending the reader, with "pty writer lock
// poisoned", "failed to write terminal input" or "failed to flush terminal input"; the event then
// counts as accepted but is not acknowledged.
boost::asio::awaitable<base::Status> apply_app_input_event(protocol::InputTracker& tracker,
                                                           protocol::InputEventV2 event,
                                                           AppInputTarget& target);

}  // namespace quillmox::relay_child
