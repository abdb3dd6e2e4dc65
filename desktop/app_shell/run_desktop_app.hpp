#pragma once
// The desktop application: the session table, the command handler and the runtime on the host
// that QUILLMOX_DESKTOP_HOST picks, with the host's loop on the calling (main) thread. It never
// returns: it ends the process itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/result.hpp"
#include "desktop/app_shell/context_thread.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop {

// Makes a host for the application context, which outlives it.
using HostFactory =
    std::function<base::Result<std::unique_ptr<shell::ShellHost>>(const config::AppContext& app)>;

// The hosts linked into this executable. entry/ fills in the toolkit hosts it links, so this
// component never depends on a window toolkit.
struct DesktopHosts {
  HostFactory window;    // the default
  HostFactory loopback;  // QUILLMOX_DESKTOP_HOST=loopback
};

// "stdio" gives the line host on standard input and output, "loopback" the loopback host, and
// anything else (or nothing) the window host. A host that is not linked is the error "no window
// host in this build (QUILLMOX_DESKTOP_HOST=stdio runs the headless host)".
base::Result<std::unique_ptr<shell::ShellHost>> choose_host(
    const DesktopHosts& hosts, const config::AppContext& app,
    const base::EnvLookup& env = base::process_env);

// Installs the crash hook first, builds the application context on its own thread with
// `build_context`, then the host, whose loop starts with the tray. Ends with the loop's exit
// code; a failed start is the panic "error while running QuillMox GUI: {}" and ends with 101.
[[noreturn]] void run_desktop_app(
    const DesktopHosts& hosts = {},
    const app_shell::ContextBuilder& build_context = config::build_app_context);

}  // namespace quillmox::desktop
