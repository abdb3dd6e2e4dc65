/*
 * Holds the conversions and defaults behind the shared view state. Grids travel as one packed
 * atomic word and need no lock, while the mode and the snapshot flag sit in poison cells, whose
 * readers here fall back to a fixed answer when the cell cannot be read.
 */
#include "relay_child/common/view_state.hpp"

#include <utility>

namespace quillmox::relay_child {
namespace {

// Columns in the high 16 bits, rows in the low 16 bits: a grid in one atomic word.
std::uint32_t pack_grid(base::TerminalGrid grid) {
  // 80 columns and 24 rows pack to 0x00500018. The cast comes before the shift because a 16-bit
  // value would be promoted to a signed int, which 32768 columns or more would overflow.
  return (static_cast<std::uint32_t>(grid.cols) << 16) | grid.rows;
}

base::TerminalGrid unpack_grid(std::uint32_t packed) {
  return {static_cast<std::uint16_t>(packed >> 16), static_cast<std::uint16_t>(packed & 0xFFFF)};
}

}  // namespace

bool is_local_mode(ModeCell& mode_cell) {
  return mode_cell.with([](ModeState& mode) { return mode.local_mode; }).value_or(false);
}

std::string format_cached_app_size(const std::optional<base::TerminalGrid>& size) {
  if (!size) return "None";
  return "Some((" + std::to_string(size->cols) + ", " + std::to_string(size->rows) + "))";
}

PackedGridCell::PackedGridCell(base::TerminalGrid start) : packed_(pack_grid(start)) {}

base::TerminalGrid PackedGridCell::load() const { return unpack_grid(packed_.load()); }

void PackedGridCell::store(base::TerminalGrid grid) { packed_.store(pack_grid(grid)); }

std::optional<base::TerminalGrid> DesktopSizeCell::load() const {
  const base::TerminalGrid grid = grid_.load();
  if (grid.cols == 0 || grid.rows == 0) return std::nullopt;
  return grid;
}

DesktopSizeCell& desktop_size_cell() {
  static DesktopSizeCell cell;
  return cell;
}

ViewState::ViewState(base::TerminalGrid pty_start, std::string label, DesktopSizeCell& desktop_size)
    : pty_grid_(pty_start), desktop_size_(desktop_size), label_(std::move(label)) {}

bool ViewState::claim_snapshot_request() {
  // Reading and setting the flag happen under one lock, so of two simultaneous requests only one
  // sees false and wins; later ones lose until release_snapshot_request.
  return !snapshot_requested_.with([](bool& requested) { return std::exchange(requested, true); })
              .value_or(true);
}

void ViewState::release_snapshot_request() {
  (void)snapshot_requested_.with([](bool& requested) { requested = false; });  // never poisoned
}

bool ViewState::snapshot_requested() {
  return snapshot_requested_.with([](bool& requested) { return requested; }).value_or(true);
}

}  // namespace quillmox::relay_child
