#pragma once
// The desktop's end of the relay-state bridge: the child's reports, checked by token and kept
// by revision, become "session://relay" events.
#include <cstdint>
#include <optional>
#include <string>

#include "gui_bridge/relay_state_line.hpp"
#include "desktop/sessions/session_manager.hpp"
#include "desktop/sessions/session_settings.hpp"
#include "desktop/shell/host_link.hpp"
#include "platform/loopback_tcp.hpp"

namespace quillmox::desktop::sessions {

// A relay session's state as the page sees it.
struct RelayStatePayload {
  std::string id;
  std::uint64_t revision = 0;
  std::string state;  // "wait", "syncing", "paired", "error"
  std::optional<std::string> code;
  std::optional<bool> retryable;
  std::optional<std::string> message;
};

RelayStatePayload relay_state_payload_from_snapshot(std::string id,
                                                    const gui_bridge::GuiRelayStateSnapshot& s);
// {"id":…,"revision":N,"state":…,"code":…,"retryable":…,"message":…}, absent keys left out.
std::string serialize_relay_state_payload(const RelayStatePayload& payload);

// Serves the child's connections until the running flag is cleared. A snapshot is kept when it
// is the first or its revision is strictly higher; each kept one is raised after the cell is
// released.
void serve_relay_state(const shell::HostLink& host, const std::string& id,
                       platform::TcpListener listener, const std::string& token,
                       const RunningFlag& running, RelayStateCell& cell,
                       const SessionThreadSettings& settings = {});

}  // namespace quillmox::desktop::sessions
