#include "desktop/shell/window_module/window_module_loader.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "desktop/config/app_version.hpp"
#include "desktop/shell/shell_host.hpp"

namespace quillmox::desktop::shell::window_module {
namespace {

namespace fs = std::filesystem;

std::string loader_error_text() {
  const char* text = ::dlerror();
  return text ? text : "the dynamic loader gave no reason";
}

// Only we (or root) may be able to change what gets loaded: the file and the folder it is named
// in are owned by one of us and writable by nobody else. The folder counts because whoever may
// write it can rename another file over the module between this check and the load.
std::optional<std::string> foreign_write_access(const struct stat& status,
                                                const std::string& what) {
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return what + " is owned by another user (uid " + std::to_string(status.st_uid) + ")";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return what + " is writable by group or others";
  return std::nullopt;
}

std::optional<std::string> unsafe_to_load(const fs::path& path) {
  struct stat file {};
  // lstat: a symbolic link would make the folder checked below not the one the file is in.
  if (::lstat(path.c_str(), &file) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(file.st_mode)) return std::string("not a regular file");
  if (auto unsafe = foreign_write_access(file, "the file")) return unsafe;
  const fs::path folder = path.parent_path();
  struct stat folder_status {};
  if (::stat(folder.c_str(), &folder_status) != 0) {
    return "its folder " + folder.string() + ": " + std::strerror(errno);
  }
  return foreign_write_access(folder_status, "its folder " + folder.string());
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

base::Result<MakeWindowHost> load_beside_executable() {
  QM_TRY_ASSIGN(const fs::path path, module_path_beside_executable());
  return load_module(path, Expected{kInterfaceVersion, config::kAppVersion});
}

}  // namespace

base::Result<fs::path> module_path_beside_executable() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return base::fail("could not load the window module: the executable's path is unknown (" +
                      error.message() + ")");
  }
  return executable.parent_path() / kFileName;
}

base::Result<MakeWindowHost> load_module(const fs::path& path, const Expected& expected) {
  const auto refused = [&](const std::string& reason) {
    return base::fail("could not load the window module " + path.string() + ": " + reason);
  };
  if (auto unsafe = unsafe_to_load(path)) return refused(*unsafe);
  // RTLD_NOW: a symbol the executable lacks fails here, with its name, not later in the window.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return refused(loader_error_text());
  const auto refused_loaded = [&](const std::string& reason) {
    ::dlclose(handle);
    return refused(reason);
  };
  void* entry = ::dlsym(handle, kEntrySymbol);
  if (entry == nullptr) return refused_loaded(loader_error_text());
  const ModuleRecord* record = reinterpret_cast<EntryFunction>(entry)();
  if (auto mismatch = version_mismatch(record, expected)) return refused_loaded(*mismatch);
  if (record->make_host == nullptr) return refused_loaded("its entry names no host factory");
  return record->make_host;
}

base::Result<std::unique_ptr<ShellHost>> make_window_host(const config::AppContext& app) {
  static const base::Result<MakeWindowHost> make_host = load_beside_executable();
  if (!make_host) return base::fail(make_host.error());
  return (*make_host)(app);
}

}  // namespace quillmox::desktop::shell::window_module
