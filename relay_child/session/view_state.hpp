#pragma once
// The cells a mirrored session's threads and tasks meet in (besides the queues): the mode, the
// pseudo console's grid, the desktop-given size, the snapshot flag and the session label.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_cell.hpp"
#include "base/terminal_grid.hpp"

namespace quillmox::relay_child {

// The content of `mode_cell`; the default is the start: RemoteMode, the next app size applied.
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

// The pseudo console's current grid, read without a lock.
struct PtyGridCells {
  std::atomic<std::uint16_t> cols;
  std::atomic<std::uint16_t> rows;
  explicit PtyGridCells(base::TerminalGrid start) : cols(start.cols), rows(start.rows) {}
};

// The grid the desktop gives the session (its size variables at the start, then its resize file),
// known once both sides are non-zero. One word, so the PTY output pump reads it on every chunk
// without taking a lock.
class DesktopSizeCell {
 public:
  std::optional<base::TerminalGrid> load() const;
  void store(base::TerminalGrid grid);

 private:
  std::atomic<std::uint32_t> packed_{0};  // cols in the high 16 bits, rows in the low 16 bits
};

// The process's one desktop size.
DesktopSizeCell& desktop_size_cell();

using SessionLabelCell = base::PoisonCell<std::string>;

}  // namespace quillmox::relay_child
