// A stand-in for the window module, built once per variant (FAKE_MODULE_GOOD, _INTERFACE,
// _VERSION, _NO_ENTRY). Its factory is never called: the loader test only checks what it hands
// back comes from this file.
#include <cstdlib>

#include "desktop/config/app_version.hpp"
#include "desktop/shell/shell_host.hpp"
#include "desktop/shell/window_module/window_module.hpp"

#if !defined(FAKE_MODULE_NO_ENTRY)
namespace {

using namespace quillmox::desktop;

quillmox::base::Result<std::unique_ptr<shell::ShellHost>> make_host(const config::AppContext&) {
  std::abort();
}

#if defined(FAKE_MODULE_INTERFACE)
constexpr std::uint32_t kInterface = shell::window_module::kInterfaceVersion + 1;
#else
constexpr std::uint32_t kInterface = shell::window_module::kInterfaceVersion;
#endif
#if defined(FAKE_MODULE_VERSION)
constexpr const char* kVersion = "0.0.1";
#else
constexpr const char* kVersion = config::kAppVersion.data();
#endif

}  // namespace

extern "C" const shell::window_module::ModuleRecord* quillmox_window_module() {
  static const shell::window_module::ModuleRecord record{kInterface, kVersion, &make_host};
  return &record;
}
#endif
