// The entry the executable looks up once it has loaded this host as its window module.
#include "desktop/config/app_version.hpp"
#include "desktop/shell/gtk/gtk_host.hpp"
#include "desktop/shell/window_module/window_module.hpp"

namespace {

using namespace quillmox::desktop;

quillmox::base::Result<std::unique_ptr<shell::ShellHost>> make_host(const config::AppContext& app) {
  return shell::gtk::make_gtk_host(app);
}

}  // namespace

extern "C" const shell::window_module::ModuleRecord* quillmox_window_module() {
  // kAppVersion views a string literal, so its data ends with a NUL.
  static const shell::window_module::ModuleRecord record{shell::window_module::kInterfaceVersion,
                                                         config::kAppVersion.data(), &make_host};
  return &record;
}
