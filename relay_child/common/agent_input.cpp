/*
 * Connects the agent's input queue to the pseudo-terminal and reports when the agent stops
 * reading. start_agent_input turns the writer into the queue's destination, builds the stall
 * observer and starts the queue with both. The observer logs a stall's two phases, and after
 * refused input it also asks for a reconnect.
 */
#include "relay_child/common/agent_input.hpp"

#include <utility>

namespace quillmox::relay_child {

platform::InputQueue::StallObserver agent_stall_observer(
    std::string agent, LogFunction log, platform::QueueSender<ReconnectRequest> reconnect_signal,
    std::size_t max_pending_bytes) {
  return [agent = std::move(agent), log = std::move(log), reconnect_signal,
          max_pending_bytes](const platform::InputStall& stall) mutable {
    if (stall.phase == platform::InputStall::Phase::kBegan) {
      std::string line = "agent " + agent + " is not reading its input (" +
                         std::to_string(stall.pending_bytes) + " bytes waiting)";
      // The bound is mentioned only if this stall is already refusing input when it is reported;
      // otherwise the line ends after the waiting bytes.
      if (stall.refusing) {
        line += "; input beyond " + std::to_string(max_pending_bytes) +
                " waiting bytes is refused until it reads";
      }
      log("WARN", line);
      return;
    }
    std::string line = "agent " + agent + " reads its input again after " +
                       std::to_string(stall.lasted.count()) + " ms";
    // With 0 refused, the line ends at the milliseconds and no reconnect is requested, since
    // nothing was turned away.
    if (stall.refused > 0) line += "; " + std::to_string(stall.refused) + " refused inputs";
    log("INFO", line);
    // The app resends what was not acknowledged after a reconnect.
    if (stall.refused > 0) (void)reconnect_signal.try_send(ReconnectRequest{});
  };
}

base::Result<std::shared_ptr<platform::InputQueue>> start_agent_input(
    platform::PtyWriter writer, std::string agent, LogFunction log,
    platform::QueueSender<ReconnectRequest> reconnect_signal) {
  QM_TRY_ASSIGN(std::unique_ptr<platform::InputDestination> destination,
                platform::pty_input_destination(std::move(writer)));
  platform::InputQueueOptions options;
  options.thread_name = "agent-input";
  // Built before options is moved into the queue, so the bound quoted in the warning is the one
  // the queue starts with.
  auto observer = agent_stall_observer(std::move(agent), std::move(log),
                                       std::move(reconnect_signal), options.max_pending_bytes);
  return platform::InputQueue::start(std::move(destination), std::move(options),
                                     std::move(observer));
}

}  // namespace quillmox::relay_child
