#pragma once
// The small tasks beside a session's main loops: the status line ticker (a task on its own
// periodic timer, which fires once at once, then every second, and never makes up a late tick),
// the desktop command pump (a task woken by the bridge as each command arrives) and the
// resize-file watcher (a task woken by the file's changes). The tasks are in
// periodic_task_loops.hpp and periodic_tasks.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "gui_bridge/workspace_terminal_line.hpp"
#include "platform/asio_fwd.hpp"
#include "platform/wake_signal.hpp"
#include "relay_child/console/console.hpp"
#include "relay_child/common/view_state.hpp"

namespace quillmox::relay_child {

inline constexpr std::chrono::milliseconds kStatusLinePeriod{1000};
// How often the resize file is read where its directory cannot be watched.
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
  DesktopCommandSource next;
  // Rung by the source after each command it queues (WorkspaceTerminalBridge::notify_commands).
  platform::WakeWaiter arrivals;
};

struct ResizeFileWatch {
  std::filesystem::path path;
  // The last grid known; starts as the session's clamped start grid.
  base::TerminalGrid last_known;
  DesktopSizeCell* desktop_size = &desktop_size_cell();
  // Between looks when the file's directory cannot be watched.
  std::chrono::milliseconds period = kResizeFilePeriod;
};

// One look at the file: stores the grid it names when that differs from the last known one.
// An unreadable file or one that does not name a grid changes nothing, silently.
void check_resize_file(ResizeFileWatch& watch);

// The watcher's task: looks once, then again each time the file is written or replaced (the
// desktop renames a new file over it), which the file's directory reports; where the directory
// cannot be watched, every period. Runs until it is cancelled.
platform::Awaitable<void> watch_resize_file(ResizeFileWatch watch);

}  // namespace quillmox::relay_child
