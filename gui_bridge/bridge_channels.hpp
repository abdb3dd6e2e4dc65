#pragma once
// Both channels of one relay child, made from the settings its start-up reads from the
// environment. The session owns them and hands each to its users.
#include <memory>

#include "base/env.hpp"
#include "gui_bridge/relay_state_reporter.hpp"
#include "gui_bridge/workspace_terminal_bridge.hpp"

namespace quillmox::gui_bridge {

struct GuiBridgeChannels {
  // Both off unless set: nothing is sent and no command arrives.
  std::shared_ptr<RelayStateReporter> relay_state =
      std::make_shared<RelayStateReporter>(std::nullopt);
  std::shared_ptr<WorkspaceTerminalBridge> workspace_terminal =
      std::make_shared<WorkspaceTerminalBridge>(std::nullopt);
};

// Each channel the environment configures starts its thread now; the others are off.
GuiBridgeChannels open_gui_bridge_channels(const base::EnvLookup& env);

}  // namespace quillmox::gui_bridge
