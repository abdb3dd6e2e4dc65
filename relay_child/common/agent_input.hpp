#pragma once
// The agent's input: one queue per session that every writer of agent input uses (the app's
// input from the relay reader, the keys of the local input pump, the output pump's answers to
// terminal queries), drained by the queue's own thread into the pseudo-terminal. An agent that
// does not read for a while (busy thinking, stopped with Ctrl-Z, in a slow prompt hook, behind a
// paste larger than the terminal's buffer) so holds none of them: the reader keeps handling
// reconnects, joins, heartbeats and resizes while input waits.
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/async_queue.hpp"
#include "platform/input_queue.hpp"
#include "platform/pty.hpp"
#include "relay_child/common/log.hpp"
#include "relay_child/common/session_queues.hpp"

namespace quillmox::relay_child {

// Held by every writer of agent input; the session's is an `platform::InputQueue`.
using AgentInput = platform::QueuedInput;
using platform::InputPush;

// The log lines of a stall, once each way: WARN "agent {agent} is not reading its input ({n}
// bytes waiting)", with "; input beyond {bound} waiting bytes is refused until it reads" when the
// bound was reached; INFO "agent {agent} reads its input again after {ms} ms", with "; {k}
// refused inputs" after refusals, which also put one item on `reconnect_signal` so the app
// resends what was not acknowledged.
platform::InputQueue::StallObserver agent_stall_observer(
    std::string agent, LogFunction log, platform::QueueSender<ReconnectRequest> reconnect_signal,
    std::size_t max_pending_bytes = platform::kInputQueueMaxPendingBytes);

// The session's queue on the pseudo-terminal's input writer.
base::Result<std::shared_ptr<platform::InputQueue>> start_agent_input(
    platform::PtyWriter writer, std::string agent, LogFunction log,
    platform::QueueSender<ReconnectRequest> reconnect_signal);

}  // namespace quillmox::relay_child
