/*
 * Builds both channels from one environment lookup, each getting its settings from its own parsing
 * function before it is constructed.
 */
#include "gui_bridge/bridge_channels.hpp"

namespace quillmox::gui_bridge {

GuiBridgeChannels open_gui_bridge_channels(const base::EnvLookup& env) {
  return GuiBridgeChannels{
      std::make_shared<RelayStateReporter>(relay_state_channel_settings(env)),
      std::make_shared<WorkspaceTerminalBridge>(workspace_terminal_channel_settings(env)),
  };
}

}  // namespace quillmox::gui_bridge
