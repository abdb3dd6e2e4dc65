#pragma once
// The one name that the installed desktop entry (quillmox.desktop, its StartupWMClass and Icon),
// the theme's icon, the window's class and the tray icon share, so a desktop shell groups the
// window and its tray icon under the launcher.
#include <string_view>

namespace quillmox::desktop::config {

inline constexpr std::string_view kDesktopEntryName = "quillmox";

}  // namespace quillmox::desktop::config
