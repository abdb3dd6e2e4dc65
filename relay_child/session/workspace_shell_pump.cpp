/*
 * Moves the workspace service's pending events into the outbound queue, one batch of each kind per
 * pass. pump_workspace_events_once hands each event to send_outbound and waits for it before the
 * next, which keeps their order; the first refused send ends the pass.
 */
#include "relay_child/session/workspace_shell_pump.hpp"

#include <utility>
#include <vector>

#include "platform/async_queue_tasks.hpp"

namespace quillmox::relay_child {

namespace {

// The sender is taken by reference and must live until this coroutine ends; the item is held by
// value in the coroutine's own frame.
boost::asio::awaitable<bool> send_outbound(platform::QueueSender<RelayOutbound>& outbound,
                                           RelayOutbound item) {
  boost::asio::awaitable<platform::SendResult<RelayOutbound>> send = outbound.send(std::move(item));
  const platform::SendResult<RelayOutbound> sent = co_await std::move(send);
  co_return sent.sent();
}

}  // namespace

boost::asio::awaitable<bool> pump_workspace_events_once(
    workspace::WorkspaceService& service, platform::QueueSender<RelayOutbound>& outbound) {
  std::vector<workspace::ShellEvent> shell_events = service.poll_shell_events();
  for (workspace::ShellEvent& event : shell_events) {
    boost::asio::awaitable<bool> sent =
        send_outbound(outbound, outbound::WorkspaceShell{std::move(event)});
    if (!co_await std::move(sent)) co_return false;
  }
  // Drained only after the shell events have gone out, so a queue that closes during the first
  // loop leaves these in the service.
  std::vector<workspace::EventEnvelope> workspace_events = service.drain_workspace_events();
  for (workspace::EventEnvelope& event : workspace_events) {
    boost::asio::awaitable<bool> sent =
        send_outbound(outbound, outbound::Message{protocol::PlainMsg{std::move(event)}});
    if (!co_await std::move(sent)) co_return false;
  }
  co_return true;
}

}  // namespace quillmox::relay_child
