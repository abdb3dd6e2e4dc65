#pragma once
// The app's input to the agent: numbered per input stream, written to the pseudo-terminal exactly
// once and in order, and acknowledged once written. The relay reader keeps one
// `protocol::InputTracker` across reconnects and calls these for input, resume and resize events;
// a gap asks for a reconnect, so the app resends from its last acknowledgement.
//
// The tracker's position counts what is accepted, which is queued on the agent's input
// (agent_input.hpp) and written by its thread; an acknowledgement goes out only from there, in
// input order, once everything before it is written. So the reader never waits for the agent.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "relay_child/common/diagnostics.hpp"
#include "relay_child/console/input_filter.hpp"
#include "relay_child/common/log.hpp"
#include "relay_child/common/agent_input.hpp"
#include "relay_child/common/pty_cells.hpp"
#include "relay_child/common/session_queues.hpp"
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
  std::shared_ptr<AgentInput> agent_input;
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

// Applies one input event without waiting. An accepted event's bytes are queued whole on the
// agent's input; its acknowledgement (with the position it reached) follows once they are
// written, waiting there for room in the outbound queue (a closed queue drops it). A duplicate's
// acknowledgement takes its place in the same order, so it reports only what is written. An
// accepted event the full queue refuses is not accepted: the position stays and no
// acknowledgement follows, so the app sends it again after the reconnect the queue asks for once
// the agent reads; later events meanwhile are dropped without the gap's reconnect. A gap logs a
// WARN, requests a reconnect and drops the bytes. Fails, ending the reader, with "failed to write
// terminal input" and the error of the agent's input (its write failed, the agent has gone).
base::Status apply_app_input_event(protocol::InputTracker& tracker, protocol::InputEventV2 event,
                                   AppInputTarget& target);

}  // namespace quillmox::relay_child
