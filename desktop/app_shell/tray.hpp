#pragma once
// The tray: its two-item menu, its handlers and the way back to a hidden window. Host-neutral:
// the host draws the tray with whatever the desktop offers and calls the handlers on its main
// thread.
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::app_shell {

inline constexpr std::string_view kTrayShowId = "tray-show";
inline constexpr std::string_view kTrayShowLabel = "显示主窗口 · Show";
inline constexpr std::string_view kTrayQuitId = "tray-quit";
inline constexpr std::string_view kTrayQuitLabel = "退出 · Quit";
inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kTrayTooltip = "QuillMox";
inline constexpr std::string_view kMainWindowLabel = "main";

// The setup step of the loop: builds the tray. The host's error, if any, is returned.
base::Status setup_tray(shell::ShellHost& host);

// A click on a menu item: "tray-show" brings the window back, "tray-quit" exits with 0, any
// other id does nothing.
void handle_tray_menu_event(shell::ShellHost& host, std::string_view item_id);

// A pointer event on the icon: only the left button going up brings the window back.
void handle_tray_icon_event(shell::ShellHost& host, const shell::TrayIconEvent& event);

// Shows, unminimises and focuses window "main" when it exists; each step's result is ignored.
void show_main_window(shell::ShellHost& host);

}  // namespace quillmox::desktop::app_shell
