#pragma once
// Loads the window module (see window_module.hpp). Only the desktop's window path calls this:
// the relay child, the headless, line and loopback hosts never map the toolkit.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/window_module/window_module.hpp"

namespace quillmox::desktop::shell::window_module {

// What a module must report to be used: this executable's own versions.
struct Expected {
  std::uint32_t interface_version = kInterfaceVersion;
  std::string_view app_version;
};

// The module's file as the executable carries it.
using ModuleImage = std::span<const unsigned char>;

// Loads `image` from an anonymous in-memory file and returns the module's host factory. Refused
// (the module left unloaded) when it is no shared object, lacks the entry, or reports other
// versions than `expected`; every failure reads "could not load the window module: {reason}",
// the reason with dlerror's text where the loader gave one. A loaded module stays loaded: the
// toolkit cannot be unloaded.
base::Result<MakeWindowHost> load_module(ModuleImage image, const Expected& expected);

// The window host from `image` (the executable's own module), loaded on first use.
base::Result<std::unique_ptr<ShellHost>> make_window_host(const config::AppContext& app,
                                                          ModuleImage image);

}  // namespace quillmox::desktop::shell::window_module
