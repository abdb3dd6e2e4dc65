/*
 * Fills in the services the entry runs. Each desktop host is a factory taking the app context, so
 * no host is built until the desktop path asks for one.
 */
#include "entry/program/default_services.hpp"

#include "desktop/app_shell/run_desktop_app.hpp"
#include "desktop/shell/loopback/loopback_host.hpp"
#include "desktop/shell/window_module/window_module_loader.hpp"
#include "entry/program/window_module_image.hpp"
#include "relay_child/session/admission.hpp"

namespace quillmox::entry {

ProcessServices default_services() {
  desktop::DesktopHosts hosts;
  // Loaded only here, on the window path: the relay child and the other hosts never map it.
  hosts.window = [](const desktop::config::AppContext& app) {
    return desktop::shell::window_module::make_window_host(app, window_module_image());
  };
  hosts.loopback = [](const desktop::config::AppContext& app)
      -> base::Result<std::unique_ptr<desktop::shell::ShellHost>> {
    // Options that cannot be read from the environment return as an error here, before any host
    // exists.
    QM_TRY_ASSIGN(auto options, desktop::shell::loopback::loopback_options_from(base::process_env));
    return desktop::shell::loopback::make_loopback_host(app.assets, std::move(options));
  };
  // The lambda copies `hosts` because it runs after this function has returned.
  return ProcessServices{relay_child::default_relay_session_runner(),
                         [hosts] { desktop::run_desktop_app(hosts); }};
}

}  // namespace quillmox::entry
