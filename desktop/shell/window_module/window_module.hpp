#pragma once
// The window host is built as a module of its own, quillmox-window.so, which the executable
// carries as data and loads only when it opens a window, so that processes which never do (the
// relay child above all) do not map the toolkit, the web engine and their libraries. The module
// carries only the host's own code: the program's symbols resolve against the executable, which
// exports them, so every global (the crash hook, loggers, page tables) exists once.
//
// The module's one C entry returns this record. The two version fields come first and are plain
// C, so a module built from other sources is refused before anything of its C++ layout is used.
#include <cstdint>
#include <memory>

#include "base/result.hpp"

namespace quillmox::desktop::config {
struct AppContext;
}
namespace quillmox::desktop::shell {
class ShellHost;
}

namespace quillmox::desktop::shell::window_module {

// Raised whenever the types the module and the executable share change in layout or meaning.
inline constexpr std::uint32_t kInterfaceVersion = 1;
inline constexpr char kEntrySymbol[] = "quillmox_window_module";

using MakeWindowHost = base::Result<std::unique_ptr<ShellHost>> (*)(const config::AppContext& app);

struct ModuleRecord {
  std::uint32_t interface_version;
  const char* app_version;  // the desktop version it was built with, NUL-terminated
  MakeWindowHost make_host;
};

using EntryFunction = const ModuleRecord* (*)();

}  // namespace quillmox::desktop::shell::window_module
