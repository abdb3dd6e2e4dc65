#pragma once
// Loads the window module (see window_module.hpp). Only the desktop's window path calls this:
// the relay child, the headless, line and loopback hosts never map the toolkit.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/window_module/window_module.hpp"

namespace quillmox::desktop::shell::window_module {

// What a module must report to be used: this executable's own versions.
struct Expected {
  std::uint32_t interface_version = kInterfaceVersion;
  std::string_view app_version;
};

// The module beside the running executable, from /proc/self/exe: never from PATH, the working
// directory or the environment, which a caller could point at foreign code.
base::Result<std::filesystem::path> module_path_beside_executable();

// Opens `path` and returns the module's host factory. Refused (the module left unloaded) when the
// file or its folder is writable by anyone but its owner, is owned by another user than us or
// root, lacks the entry, or reports other versions than `expected`. Every failure reads
// "could not load the window module {path}: {reason}", the reason with dlerror's text where the
// loader gave one. A loaded module stays loaded: the toolkit cannot be unloaded.
base::Result<MakeWindowHost> load_module(const std::filesystem::path& path,
                                         const Expected& expected);

// The window host from the module beside the executable, loaded on first use.
base::Result<std::unique_ptr<ShellHost>> make_window_host(const config::AppContext& app);

}  // namespace quillmox::desktop::shell::window_module
