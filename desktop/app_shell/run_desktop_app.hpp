#pragma once
// The desktop application: builds the window, tray, session table and command handler and runs
// the event loop on the calling (main) thread. It never returns: it ends the process itself.
namespace quillmox::desktop {

[[noreturn]] void run_desktop_app();

}  // namespace quillmox::desktop
