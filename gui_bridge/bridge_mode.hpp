#pragma once
// Whether this process runs as the desktop's relay child: set once by the child's start-up,
// before the session starts; never cleared.
namespace quillmox::gui_bridge {

bool gui_bridge_mode() noexcept;
void set_gui_bridge_mode() noexcept;

}  // namespace quillmox::gui_bridge
