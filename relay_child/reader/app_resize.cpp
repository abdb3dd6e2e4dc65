/*
 * Handles one size report from the app, from clamping through to the updates queued for the
 * writer. The mode cell is entered twice: once for a snapshot that serves the log and the screen
 * clear, and once to claim the report, and that claim decides whether it is applied. Two sizes
 * travel side by side: the size as reported is remembered in the mode cell, while the clamped one
 * goes to the status line, the grid cell and the writer.
 */
#include "relay_child/reader/app_resize.hpp"

#include <optional>
#include <utility>

namespace quillmox::relay_child {

namespace {

std::string grid_text(std::uint16_t cols, std::uint16_t rows) {
  return std::to_string(cols) + "x" + std::to_string(rows);
}

struct ModeRead {
  bool local_mode = false;
  std::optional<base::TerminalGrid> cached_app_size;
};

// A poisoned cell reads as RemoteMode with no remembered size.
ModeRead read_mode(ModeCell& cell) {
  auto read = cell.with([](ModeState& mode) {
    return ModeRead{mode.local_mode, mode.cached_app_size};
  });
  return read ? *read : ModeRead{};
}

// Takes the report as the session's app size when one is still wanted in RemoteMode; false
// otherwise, and on a poisoned cell.
bool take_pending_app_size(ModeCell& cell, base::TerminalGrid reported) {
  // Testing and clearing the flag inside one `with` call makes the claim a single step, so two
  // reports cannot both be taken.
  auto taken = cell.with([&](ModeState& mode) {
    if (mode.local_mode || !mode.app_size_pending) return false;
    mode.cached_app_size = reported;
    mode.app_size_pending = false;
    return true;
  });
  return taken && *taken;
}

}  // namespace

void apply_app_resize(protocol::InputTracker& tracker, const protocol::ResizeEventV2& event,
                      AppResizeTarget& target) {
  // Runs before any early return, so a report that is too small or ignored still advances the
  // acknowledgement bookkeeping.
  protocol::raise_acknowledged(tracker, event.input_stream_id, event.last_input_ack);

  const std::optional<base::TerminalGrid> desktop = target.console.desktop_size.load();
  const base::TerminalGrid grid =
      effective_app_grid(target.agent, {event.cols, event.rows}, desktop);
  const ModeRead mode = read_mode(target.view->mode());
  target.log("INFO", "size: app reported " + grid_text(event.cols, event.rows) +
                         " (cols x rows); effective " + grid_text(grid.cols, grid.rows) +
                         "; mode=" + (mode.local_mode ? "Local" : "Remote") +
                         " remote_size=" + format_cached_app_size(mode.cached_app_size));
  // One short side is enough to refuse: an effective 80x4 fails on its rows. Returning before the
  // claim leaves `app_size_pending` set, so a later usable report can still be applied.
  if (grid.cols < kMinUsableAppGrid.cols || grid.rows < kMinUsableAppGrid.rows) return;

  if (!take_pending_app_size(target.view->mode(), base::TerminalGrid{event.cols, event.rows})) {
    target.log("INFO", "size: ignored app " + grid_text(grid.cols, grid.rows) +
                           " (RemoteMode size already established)");
    return;
  }

  draw_status_line(false, *target.console_title_state, grid, target.labels, target.console);
  // Unbounded: only a gone writer refuses.
  (void)target.writer_updates.try_send(writer_update::ModeChanged{});
  if (!target.agent.shell && !mode.local_mode)
    clear_local_screen_if_smaller(grid, desktop, target.console.out);
  announce_remote_grid_if_bridged(grid.cols, grid.rows, target.console);
  // Stored before the `Resize` update is queued, so a writer handling that update already finds
  // the new grid in the cell.
  target.view->pty_grid().store(grid);
  target.log("INFO", "size: applied PTY resize to " + grid_text(grid.cols, grid.rows) + "; model " +
                         grid_text(grid.cols, grid.rows) + " (cols x rows)");

  // Only the grid is replaced; the stream id and the acknowledgement stay those of the app's
  // event.
  protocol::ResizeEventV2 applied = event;
  applied.cols = grid.cols;
  applied.rows = grid.rows;
  // The queue is unbounded: only a gone writer, which needs no size, refuses.
  (void)target.writer_updates.try_send(writer_update::Resize{std::move(applied), grid});
  (void)target.writer_updates.try_send(writer_update::SizeChanged{});
}

}  // namespace quillmox::relay_child
