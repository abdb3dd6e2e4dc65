#pragma once
// The workspace shell pump's task (workspace_shell_pump.hpp).
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "relay_child/session/workspace_shell_pump.hpp"

namespace quillmox::relay_child {

// Moves what is pending at once, then each time the service rings; ends when the writer has gone
// or the service's ringer has.
inline boost::asio::awaitable<void> run_workspace_shell_pump(WorkspaceShellPump pump) {
  for (;;) {
    boost::asio::awaitable<bool> moved = pump_workspace_events_once(*pump.service, pump.outbound);
    if (!co_await std::move(moved)) co_return;
    boost::asio::awaitable<bool> rung = pump.pending.wait();
    if (!co_await std::move(rung)) co_return;
  }
}

}  // namespace quillmox::relay_child
