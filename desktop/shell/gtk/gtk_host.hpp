#pragma once
// The window host on GTK 3 and WebKitGTK 4.1: window "main" with the embedded page served as
// app://localhost/, page calls through a script message handler with reply, events as numbered
// batches evaluated in the page, native dialogs, the clipboard and the tray.
#include <memory>

#include "base/result.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::shell::gtk {

struct GtkHostOptions {
  // The page's console messages on standard output (tests only).
  bool console_to_stdout = false;
};

// Opens the display and builds the window from the context's record. Fails with
// "cannot open a display (DISPLAY and WAYLAND_DISPLAY are unset)" (or the display it could not
// open). `app` must outlive the host.
base::Result<std::unique_ptr<ShellHost>> make_gtk_host(const config::AppContext& app,
                                                       GtkHostOptions options = {});

}  // namespace quillmox::desktop::shell::gtk
