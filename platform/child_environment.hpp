#pragma once
// The desktop hands the relay child its bridge addresses, tokens and session id through
// QUILLMOX_GUI_* variables. They are credentials of the child alone: every program the child
// starts (the agent, workspace shells) gets an environment stripped of them.
#include <array>
#include <string_view>

#include "platform/environment.hpp"

namespace quillmox::platform {

inline constexpr std::array<std::string_view, 10> kGuiBridgeVariableNames = {
    "QUILLMOX_GUI_BRIDGE",
    "QUILLMOX_GUI_BRIDGE_COLS",
    "QUILLMOX_GUI_BRIDGE_ROWS",
    "QUILLMOX_GUI_BRIDGE_RESIZE_FILE",
    "QUILLMOX_GUI_SESSION_ID",
    "QUILLMOX_GUI_STATE_ADDR",
    "QUILLMOX_GUI_STATE_TOKEN",
    "QUILLMOX_GUI_WORKSPACE_TERMINAL_ADDR",
    "QUILLMOX_GUI_WORKSPACE_TERMINAL_TOKEN",
    "QUILLMOX_GUI_PARENT_PID",
};

// Removes every bridge variable; other variables are left as they are.
void strip_gui_bridge_variables(Environment& environment);

// The desktop's choice of host and the loopback host's settings. They configure the desktop
// process alone: no child inherits them, the relay child included.
inline constexpr std::array<std::string_view, 5> kDesktopHostVariableNames = {
    "QUILLMOX_DESKTOP_HOST",    "QUILLMOX_LOOPBACK_PORT",      "QUILLMOX_LOOPBACK_DIALOGS",
    "QUILLMOX_LOOPBACK_RECORD", "QUILLMOX_LOOPBACK_TEST_PAGE",
};

void strip_desktop_host_variables(Environment& environment);

}  // namespace quillmox::platform
