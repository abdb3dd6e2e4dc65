#include "desktop/shell/window_module/window_module_loader.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "desktop/config/app_version.hpp"
#include "desktop/shell/shell_host.hpp"
#include "desktop/shell/toolkit_environment.hpp"
#include "platform/detail/unique_fd.hpp"

namespace quillmox::desktop::shell::window_module {
namespace {

std::string refusal(const std::string& reason) {
  return "could not load the window module: " + reason;
}

std::string loader_error_text() {
  const char* text = ::dlerror();
  return text ? text : "the dynamic loader gave no reason";
}

// The image goes to an anonymous in-memory file, which the loader maps like any file: nothing
// is written to disk, so nobody can change what gets loaded, and the executable stays the one
// file an update replaces.
base::Result<platform::detail::UniqueFd> in_memory_file(ModuleImage image) {
  platform::detail::UniqueFd fd(::memfd_create("quillmox-window", MFD_CLOEXEC));
  if (fd.get() < 0) return base::fail(refusal("memfd_create"), base::Error::from_errno(errno));
  std::size_t written = 0;
  while (written < image.size()) {
    const ssize_t n = ::write(fd.get(), image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return base::fail(refusal("writing its image"), base::Error::from_errno(n < 0 ? errno : EIO));
    }
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

std::optional<std::string> version_mismatch(const ModuleRecord* record, const Expected& expected) {
  if (record == nullptr) return std::string("its entry returned nothing");
  const std::string_view version = record->app_version ? record->app_version : "";
  if (record->interface_version == expected.interface_version && version == expected.app_version) {
    return std::nullopt;
  }
  return "it was built for another version of QuillMox (module interface " +
         std::to_string(record->interface_version) + ", version " + std::string(version) +
         "; this program has interface " + std::to_string(expected.interface_version) +
         ", version " + std::string(expected.app_version) + ")";
}

}  // namespace

base::Result<MakeWindowHost> load_module(ModuleImage image, const Expected& expected) {
  if (image.empty()) return base::fail(refusal("the executable carries no module"));
  QM_TRY_ASSIGN(const platform::detail::UniqueFd file, in_memory_file(image));
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  // RTLD_NOW: a symbol the executable lacks fails here, with its name, not later in the window.
  // The mapping outlives the descriptor, which closes on return.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::fail(refusal(loader_error_text()));
  const auto refused_loaded = [&](const std::string& reason) {
    ::dlclose(handle);
    return base::fail(refusal(reason));
  };
  void* entry = ::dlsym(handle, kEntrySymbol);
  if (entry == nullptr) return refused_loaded(loader_error_text());
  const ModuleRecord* record = reinterpret_cast<EntryFunction>(entry)();
  if (auto mismatch = version_mismatch(record, expected)) return refused_loaded(*mismatch);
  if (record->make_host == nullptr) return refused_loaded("its entry names no host factory");
  return record->make_host;
}

base::Result<std::unique_ptr<ShellHost>> make_window_host(const config::AppContext& app,
                                                          ModuleImage image) {
  // Before the toolkit's libraries are even mapped; the module's host does the same for the
  // programs that start it directly.
  prepare_toolkit_environment();
  static const base::Result<MakeWindowHost> make_host =
      load_module(image, Expected{kInterfaceVersion, config::kAppVersion});
  if (!make_host) return base::fail(make_host.error());
  return (*make_host)(app);
}

}  // namespace quillmox::desktop::shell::window_module
