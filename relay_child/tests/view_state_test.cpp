/*
 * Checks the starting values and edge cases of the cells that hold a session's view state, then
 * the shape and limits of the queues that feed the writer. Tests that store a desktop size use a
 * DesktopSizeCell of their own, because desktop_size_cell() is shared by the whole process and
 * StartValues expects it to be still unset. The queue tests pin variant positions and capacities,
 * so a reordered alternative or a changed bound shows up here.
 */
#include <gtest/gtest.h>

#include "relay_child/common/session_queues.hpp"
#include "relay_child/common/view_state.hpp"

namespace quillmox::relay_child {
namespace {

TEST(ViewStateCells, StartValues) {
  ModeCell mode_cell;
  auto mode = mode_cell.lock();
  ASSERT_TRUE(mode);
  EXPECT_FALSE((*mode)->local_mode);
  EXPECT_TRUE((*mode)->app_size_pending);
  EXPECT_EQ((*mode)->cached_app_size, std::nullopt);
  PtyGridCell pty_grid(base::TerminalGrid{80, 24});
  EXPECT_EQ(pty_grid.load().cols, 80);
  EXPECT_EQ(pty_grid.load().rows, 24);
  EXPECT_EQ(desktop_size_cell().load(), std::nullopt);  // process-wide, none until one is stored
}

TEST(ViewStateCells, ModeReadsAndAPoisonedCellReadsRemote) {
  ModeCell cell;
  EXPECT_FALSE(is_local_mode(cell));
  // Nothing under the lock throws.
  (void)cell.with([](ModeState& m) { m.local_mode = true; });
  EXPECT_TRUE(is_local_mode(cell));
  // The cell held true just before, so the false below comes from the poisoning and not from the
  // stored value.
  cell.poison_for_test();
  EXPECT_FALSE(is_local_mode(cell));
}

TEST(ViewStateCells, CachedSizeText) {
  EXPECT_EQ(format_cached_app_size(std::nullopt), "None");
  EXPECT_EQ(format_cached_app_size(base::TerminalGrid{80, 24}), "Some((80, 24))");
}

TEST(ViewStateCells, DesktopSizeIsKnownOnceBothSidesAreNonZero) {
  DesktopSizeCell cell;
  EXPECT_EQ(cell.load(), std::nullopt);
  cell.store({120, 40});
  EXPECT_EQ(cell.load(), (base::TerminalGrid{120, 40}));
  // The largest sides still read back as a size, so 65535 cannot double as the marker for an
  // unknown one.
  cell.store({65535, 65535});
  EXPECT_EQ(cell.load(), (base::TerminalGrid{65535, 65535}));
  // A zero on either side replaces the earlier size with none; the last good size is not kept.
  cell.store({0, 40});
  EXPECT_EQ(cell.load(), std::nullopt);
  cell.store({120, 0});
  EXPECT_EQ(cell.load(), std::nullopt);
}

TEST(ViewState, StartsRemoteAtTheStartGridAndTakesOneSnapshotRequestAtATime) {
  DesktopSizeCell desktop;
  ViewState view(base::TerminalGrid{100, 30}, "codex", desktop);
  EXPECT_FALSE(view.is_local_mode());
  EXPECT_EQ(view.pty_grid().load().cols, 100);
  EXPECT_EQ(view.pty_grid().load().rows, 30);
  // The view refers to the caller's cell instead of copying it, so the cell is declared first and
  // outlives the view.
  EXPECT_EQ(&view.desktop_size(), &desktop);
  EXPECT_EQ(**view.label().lock(), "codex");
  EXPECT_FALSE(view.snapshot_requested());
  EXPECT_TRUE(view.claim_snapshot_request());
  EXPECT_FALSE(view.claim_snapshot_request());  // the first is still outstanding
  EXPECT_TRUE(view.snapshot_requested());
  view.release_snapshot_request();
  EXPECT_FALSE(view.snapshot_requested());
  EXPECT_TRUE(view.claim_snapshot_request());
  // Without a third argument the view falls back to the process-wide cell. The temporary lives
  // until the end of the full expression, so comparing addresses here is valid.
  EXPECT_EQ(&ViewState(base::TerminalGrid{80, 24}, "shell").desktop_size(), &desktop_size_cell());
}

TEST(SessionQueues, ElementsInDeclarationOrder) {
  // Adding or removing an alternative stops the build here, a reminder to look at the indices
  // below again.
  static_assert(std::variant_size_v<RelayWriterUpdate> == 13);
  const RelayWriterUpdate updates[] = {
      writer_update::Reconnected{}, writer_update::Resize{{}, base::TerminalGrid{80, 24}},
      writer_update::DesktopCommand{}, writer_update::EnterLocalMode{},
      writer_update::ModeChanged{}};
  const std::size_t indices[] = {0, 5, 7, 9, 12};
  for (std::size_t i = 0; i < std::size(updates); ++i) EXPECT_EQ(updates[i].index(), indices[i]);
  EXPECT_EQ(RelayOutbound(outbound::PtyOutput{{1}}).index(), 0u);
  EXPECT_EQ(
      RelayOutbound(outbound::WorkspaceShell{workspace::shell_event::Exit{"shell-1", 0}}).index(),
      2u);
  EXPECT_EQ(RelayOutbound(outbound::ProcessExit{3, "killed"}).index(), 3u);
}

TEST(SessionQueues, TheOutboundQueueHolds256AndTheOthersAreUnbounded) {
  auto outbound = make_outbound_queue();
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(outbound.sender.try_send(outbound::PtyOutput{{1}}).sent());
  // Nothing has been received, so the 256 items still take up every slot and item 257 is refused.
  EXPECT_EQ(outbound.sender.try_send(outbound::PtyOutput{{2}}).status, platform::SendStatus::kFull);
  auto updates = make_writer_update_queue();
  auto reconnect = make_reconnect_signal();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(updates.sender.try_send(writer_update::SizeChanged{}).sent());
    ASSERT_TRUE(reconnect.sender.try_send(ReconnectRequest{}).sent());
  }
}

}  // namespace
}  // namespace quillmox::relay_child
