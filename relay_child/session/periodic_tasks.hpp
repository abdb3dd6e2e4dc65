#pragma once
// The small pollers beside a session's main loops: the status line ticker and the desktop
// command pump (tasks on the session's runtime, each on its own periodic timer), and the
// resize-file watcher (a plain thread). The timers fire once at once, then every period, and
// never make up a late tick. The two tasks are in periodic_task_loops.hpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "gui_bridge/workspace_terminal_bridge.hpp"
#include "relay_child/console/console.hpp"
#include "relay_child/common/view_state.hpp"

namespace quillmox::relay_child {

inline constexpr std::chrono::milliseconds kStatusLinePeriod{1000};
inline constexpr std::chrono::milliseconds kDesktopCommandPeriod{20};
inline constexpr std::chrono::milliseconds kResizeFilePeriod{150};

struct StatusLineTicker {
  std::shared_ptr<ViewState> view;  // the mode
  std::shared_ptr<ConsoleTitleState> console_title_state;
  StatusLabels labels;
  // The console size at start-up; the desktop size wins when known.
  base::TerminalGrid start_size;
  ConsoleTarget target;
  std::chrono::milliseconds period = kStatusLinePeriod;
};

// Hands a desktop workspace-terminal command to the relay writer without waiting; false once
// the writer has gone (its update queue is closed).
using DesktopCommandSender = std::function<bool(gui_bridge::GuiWorkspaceTerminalCommand command)>;
using DesktopCommandSource =
    std::function<std::optional<gui_bridge::GuiWorkspaceTerminalCommand>()>;

struct DesktopCommandPump {
  DesktopCommandSender send;
  DesktopCommandSource next = [] { return gui_bridge::try_recv_gui_workspace_terminal_command(); };
  std::chrono::milliseconds period = kDesktopCommandPeriod;
};

struct ResizeFileWatch {
  std::filesystem::path path;
  // The last grid known; starts as the session's clamped start grid.
  base::TerminalGrid last_known;
  DesktopSizeCell* desktop_size = &desktop_size_cell();
  std::chrono::milliseconds period = kResizeFilePeriod;
  // Tests only: the session's watcher is never stopped and ends with the process.
  const std::atomic<bool>* stop = nullptr;
};

// One look at the file: stores the grid it names when that differs from the last known one.
// An unreadable file or one that does not name a grid changes nothing, silently.
void check_resize_file(ResizeFileWatch& watch);

// Sleeps a period, looks, and again; the body of the watcher thread.
void watch_resize_file(ResizeFileWatch watch);

}  // namespace quillmox::relay_child
