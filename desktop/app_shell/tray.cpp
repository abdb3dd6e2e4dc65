/*
 * Hands the host a complete tray description and turns the host's two callbacks into actions on
 * it. Both callbacks receive the host as a parameter, so nothing is stored between setup and a
 * click. The menu's show item and a click on the icon end in the same window routine, while
 * quitting goes straight to the host.
 */
#include "desktop/app_shell/tray.hpp"

#include "desktop/config/icons.hpp"

namespace quillmox::desktop::app_shell {
namespace {

shell::RgbaImage tray_image() {
  config::EmbeddedImage icon = config::tray_icon();
  return shell::RgbaImage{icon.width, icon.height, {icon.pixels.begin(), icon.pixels.end()}};
}

}  // namespace

base::Status setup_tray(shell::ShellHost& host) {
  shell::TraySpec tray;
  tray.icon_id = std::string(kTrayIconId);
  tray.tooltip = std::string(kTrayTooltip);
  tray.image = tray_image();
  tray.menu = {{std::string(kTrayShowId), std::string(kTrayShowLabel)},
               {std::string(kTrayQuitId), std::string(kTrayQuitLabel)}};
  tray.on_menu = handle_tray_menu_event;
  tray.on_icon = handle_tray_icon_event;
  return host.set_tray(std::move(tray));
}

void handle_tray_menu_event(shell::ShellHost& host, std::string_view item_id) {
  if (item_id == kTrayShowId) {
    show_main_window(host);
  } else if (item_id == kTrayQuitId) {
    host.exit(0);
  }
}

void handle_tray_icon_event(shell::ShellHost& host, const shell::TrayIconEvent& event) {
  // A press arrives with another button state and is passed over, so the window comes back on
  // release.
  if (event.pointer == shell::TrayPointer::kClick && event.button == shell::TrayButton::kLeft &&
      event.state == shell::TrayButtonState::kUp) {
    show_main_window(host);
  }
}

void show_main_window(shell::ShellHost& host) {
  if (!host.has_window(kMainWindowLabel)) return;
  // Focus comes last, once the window has been shown and restored.
  for (shell::WindowOp op :
       {shell::WindowOp::kShow, shell::WindowOp::kUnminimize, shell::WindowOp::kFocus}) {
    // A window that refuses one step still gets the others; the tray has no one to tell.
    (void)host.window(kMainWindowLabel, op);
  }
}

}  // namespace quillmox::desktop::app_shell
