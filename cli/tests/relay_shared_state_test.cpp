/*
 * Checks the state one relay session shares between threads: its start values, the fallback for an
 * unusable mode cell, and the packing of a desktop size into one integer.
 */
#include <gtest/gtest.h>

#include "cli/relay/shared_state.hpp"

namespace quillmox::cli::relay {
namespace {

TEST(SessionCells, StartValues) {
  SessionCells cells(PtySize{24, 80}, "claude");
  auto mode = cells.mode_cell.lock();
  ASSERT_TRUE(mode);
  EXPECT_FALSE((*mode)->local_mode);
  EXPECT_TRUE((*mode)->app_size_pending);
  EXPECT_EQ((*mode)->cached_app_size, std::nullopt);
  EXPECT_EQ(cells.pty_grid.cols.load(), 80);
  EXPECT_EQ(cells.pty_grid.rows.load(), 24);
  EXPECT_FALSE(cells.snapshot_requested.load());
  EXPECT_EQ(cells.session_label_cell.with([](std::string& s) { return s; }), std::string("claude"));
  EXPECT_EQ(desktop_size_cell().load(), 0u);  // process-wide, 0 until a desktop size is stored
}

TEST(SessionCells, ModeReadsAndAPoisonedCellReadsRemote) {
  ModeCell cell;
  EXPECT_FALSE(is_local_mode(cell));
  (void)cell.with([](ModeState& m) { m.local_mode = true; });
  EXPECT_TRUE(is_local_mode(cell));
  // A poisoned cell still holds local_mode = true, yet the reader must answer remote.
  cell.poison_for_test();
  EXPECT_FALSE(is_local_mode(cell));
}

TEST(SessionCells, DesktopSizePacking) {
  // Columns take the high 16 bits and rows the low 16: 120 by 40 packs to 7864360.
  EXPECT_EQ(pack_desktop_size(120, 40), (120u << 16) | 40u);
  EXPECT_EQ(unpack_desktop_size(pack_desktop_size(120, 40)), (AppGridSize{120, 40}));
  EXPECT_EQ(unpack_desktop_size(pack_desktop_size(65535, 65535)), (AppGridSize{65535, 65535}));
  EXPECT_EQ(unpack_desktop_size(0), std::nullopt);
  // A zero in either half means no size, so the cell's initial 0 needs no separate flag.
  EXPECT_EQ(unpack_desktop_size(pack_desktop_size(0, 40)), std::nullopt);
  EXPECT_EQ(unpack_desktop_size(pack_desktop_size(120, 0)), std::nullopt);
}

}  // namespace
}  // namespace quillmox::cli::relay
