#pragma once
// What a mirrored session shows and at what size, shared by the threads and tasks that change or
// draw it (besides the queues): the mode, the pseudo console's grid, the desktop-given size, the
// snapshot flag and the session label. Made once at start-up and held by the relay reader and
// writer, the pumps, the app resize handling and the status line.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_cell.hpp"
#include "base/terminal_grid.hpp"

namespace quillmox::relay_child {

// The content of the mode cell; the default is the start: RemoteMode, the next app size applied.
struct ModeState {
  std::optional<base::TerminalGrid> cached_app_size;  // as the app reported it, not clamped
  bool local_mode = false;
  bool app_size_pending = true;
};

using ModeCell = base::PoisonCell<ModeState>;

// The cached app size as the size log lines write it: "None", or "Some((80, 24))".
std::string format_cached_app_size(const std::optional<base::TerminalGrid>& size);

// True in LocalMode; a poisoned cell reads as RemoteMode.
bool is_local_mode(ModeCell& mode_cell);

// A grid in one atomic word (columns in the high 16 bits, rows in the low 16 bits), so the PTY
// output pump reads it on every chunk without taking a lock and never sees the columns of one
// size with the rows of another.
class PackedGridCell {
 public:
  explicit PackedGridCell(base::TerminalGrid start = {});
  base::TerminalGrid load() const;
  void store(base::TerminalGrid grid);

 private:
  std::atomic<std::uint32_t> packed_;
};

// The pseudo console's current grid.
using PtyGridCell = PackedGridCell;

// The grid the desktop gives the session (its size variables at the start, then its resize file),
// known once both sides are non-zero.
class DesktopSizeCell {
 public:
  std::optional<base::TerminalGrid> load() const;
  void store(base::TerminalGrid grid) { grid_.store(grid); }

 private:
  PackedGridCell grid_;
};

// The process's one desktop size.
DesktopSizeCell& desktop_size_cell();

using SessionLabelCell = base::PoisonCell<std::string>;

class ViewState {
 public:
  // RemoteMode with the next app size applied, the start grid, no snapshot requested, the
  // session kind as the label; the desktop size is the process's unless a test gives its own.
  ViewState(base::TerminalGrid pty_start, std::string label,
            DesktopSizeCell& desktop_size = desktop_size_cell());
  ViewState(const ViewState&) = delete;
  ViewState& operator=(const ViewState&) = delete;

  ModeCell& mode() { return mode_; }
  bool is_local_mode() { return relay_child::is_local_mode(mode_); }
  PtyGridCell& pty_grid() { return pty_grid_; }
  DesktopSizeCell& desktop_size() { return desktop_size_; }
  SessionLabelCell& label() { return label_; }

  // The app asked for a snapshot: true when none was outstanding, so this one goes to the writer.
  bool claim_snapshot_request();
  // The writer served the request, or it never reached the writer: the next one may go.
  void release_snapshot_request();
  bool snapshot_requested();

 private:
  ModeCell mode_;
  PtyGridCell pty_grid_;
  DesktopSizeCell& desktop_size_;
  // Nothing under its lock can throw, so it is never poisoned; a poisoned one would read as
  // outstanding, and no further request would go to the writer.
  base::PoisonCell<bool> snapshot_requested_{false};
  SessionLabelCell label_;
};

}  // namespace quillmox::relay_child
