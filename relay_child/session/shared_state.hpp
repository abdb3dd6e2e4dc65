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

namespace quillmox::relay_child {

// A grid as the pseudo console takes it: rows and columns.
struct PtySize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  friend bool operator==(const PtySize&, const PtySize&) = default;
};

struct AppGridSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const AppGridSize&, const AppGridSize&) = default;
};

// The content of `mode_cell`; the default is the start: RemoteMode, the next app size applied.
struct ModeState {
  std::optional<AppGridSize> cached_app_size;  // as the app reported it, not clamped
  bool local_mode = false;
  bool app_size_pending = true;
};

using ModeCell = base::PoisonCell<ModeState>;

// The cached app size as the size log lines write it: "None", or "Some((80, 24))".
std::string format_cached_app_size(const std::optional<AppGridSize>& size);

// True in LocalMode; a poisoned cell reads as RemoteMode.
bool is_local_mode(ModeCell& mode_cell);

// The pseudo console's current grid, read without a lock.
struct PtyGridCells {
  std::atomic<std::uint16_t> cols;
  std::atomic<std::uint16_t> rows;
  explicit PtyGridCells(PtySize start) : cols(start.cols), rows(start.rows) {}
};

// The desktop-given grid, process-wide: cols in the high 16 bits, rows in the low 16 bits,
// 0 while none is known. (The terminal core packs its own grid the other way round.)
std::atomic<std::uint32_t>& desktop_size_cell();
std::uint32_t pack_desktop_size(std::uint16_t cols, std::uint16_t rows);
// The size when both halves are non-zero.
std::optional<AppGridSize> unpack_desktop_size(std::uint32_t packed);

using SessionLabelCell = base::PoisonCell<std::string>;

}  // namespace quillmox::relay_child
