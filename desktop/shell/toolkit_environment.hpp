#pragma once
// Variables the window toolkit and the web engine read once, when they start: each is given a
// default here only when the user has not set it (a user's value, even "0" or empty, wins).
#include <array>
#include <string_view>

namespace quillmox::desktop::shell {

struct ToolkitDefault {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::array<ToolkitDefault, 2> kToolkitDefaults = {{
    // Without a session bus the toolkit would try to start one through the X display and wait
    // for it; without a bus there are simply no bus services (accessibility, indicator tray).
    {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
    // The web engine's DMA-BUF renderer paints a blank or black window on many NVIDIA, Wayland
    // and some Mesa stacks; the renderer it falls back to paints everywhere.
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
}};

// Sets every unset variable of kToolkitDefaults. Called before the toolkit is loaded and started,
// before the desktop starts its worker threads.
void prepare_toolkit_environment();

}  // namespace quillmox::desktop::shell
