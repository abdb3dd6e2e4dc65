#pragma once
// Snapshots: the whole picture of a terminal for a renderer that starts over, as one message when
// it fits the relay budget, else as a skeleton followed by patches that fill it in.
#include <cstdint>
#include <optional>
#include <vector>

#include "terminal_mirror/terminal_core.hpp"

namespace quillmox::terminal_mirror {

// The newest history rows, at most 12 x rows, each refitted to the current width.
std::vector<protocol::TerminalRow> scrollback_window_rows(const TerminalCore& core);
// One history row as the window shows it: cut to the current width, never padded.
protocol::TerminalRow window_row(const TerminalCore& core, const protocol::TerminalRow& row);

protocol::TerminalSnapshotV2 build_snapshot(const TerminalCore& core);

struct BootstrapMessages {
  protocol::TerminalSnapshotV2 snapshot;
  std::vector<protocol::TerminalPatchV2> patches;
  std::uint64_t final_state_seq = 0;
};
CoreResult<BootstrapMessages> build_bootstrap_messages(const TerminalCore& core,
                                                       std::uint64_t snapshot_id,
                                                       bool reset_app_cache,
                                                       std::vector<protocol::TerminalRow> window);

// One replace_row per screen row, `row` being its position.
CoreResult<std::vector<protocol::PatchOp>> rows_to_replace_ops(
    std::vector<protocol::TerminalRow> rows);

CoreResult<std::vector<protocol::PlainMsg>> build_snapshot_messages(
    TerminalCore& core, bool reset_app_cache, std::vector<protocol::TerminalRow> window);
CoreResult<std::vector<protocol::PlainMsg>> build_full_snapshot_messages(TerminalCore& core,
                                                                         bool reset_app_cache);

// Drops the attributes no stored row uses and renumbers the rest in order (0 stays 0). Gives the
// map from old id to new id (unused ids to 0), or nothing when every entry is in use.
std::optional<std::vector<std::uint32_t>> compact_attr_table(TerminalCore& core);
// Rewrites the attribute ids of rows through a compaction's map.
void remap_row_attrs(std::vector<protocol::TerminalRow>& rows,
                     const std::vector<std::uint32_t>& map);

}  // namespace quillmox::terminal_mirror
