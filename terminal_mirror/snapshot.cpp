/*
 * Turns the core's state into one snapshot or, when that exceeds the relay budget, into a skeleton
 * snapshot with empty screen rows and patches that fill in the scrollback, then the screen.
 * build_snapshot_messages drives this: it picks the id, compacts the attribute table when it is
 * full or a first build fails, and commits the new id, state seq and retained patches only once a
 * build succeeds. Compaction renumbers the attribute ids in the core's rows, so rows copied out
 * earlier must be remapped or copied again.
 */
#include "terminal_mirror/snapshot.hpp"

#include <algorithm>
#include <string>
#include <iterator>

#include "terminal_mirror/size_plan.hpp"
#include "terminal_mirror/vt_sync.hpp"
#include "protocol/message_sizes.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::PatchOp;
using protocol::PlainMsg;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalSnapshotV2;

constexpr std::size_t kWindowScreens = 12;
constexpr std::size_t kMaxRowIndex = 65535;

protocol::TerminalSnapshotV2 snapshot_with_window(const TerminalCore& core,
                                                  std::vector<TerminalRow> window) {
  TerminalSnapshotV2 s;
  s.terminal_run_id = core.run_id;
  s.snapshot_id = core.snapshot_id;
  s.state_seq = core.state_seq;
  s.cols = core.cols;
  s.rows = core.rows;
  s.title = core.title;
  s.cursor = core.cursor;
  s.modes = core.modes;
  s.palette = core.palette;
  s.attrs = core.attr_table;
  s.reset_app_cache = false;
  s.scrollback_window = std::move(window);
  s.screen_rows = core.screen_rows;
  return s;
}

// Fills bootstrap patches from `items`, each patch with as many as fit, numbered from `seq` on.
// `ops_of` turns the first k items into the patch's operations; `ops_size` counts them.
template <class Item, class OpsSize, class OpsOf>
CoreStatus fill_bootstrap_patches(const TerminalCore& core, std::uint64_t snapshot_id,
                                  std::vector<Item>& items, const PrefixSizes& sizes,
                                  OpsSize&& ops_size, OpsOf&& ops_of, std::uint64_t& seq,
                                  std::vector<TerminalPatchV2>& patches, const char* too_large) {
  std::size_t start = 0;
  while (start < items.size()) {
    // Measured anew for each patch, because seq is part of the encoding and a larger number can
    // take more bytes.
    const std::uint64_t empty = protocol::terminal_patch_msg_encoded_size(
        TerminalPatchV2{core.run_id, snapshot_id, seq, seq, {}, {}, {}});
    const std::size_t best = largest_fitting_prefix(items.size() - start, [&](std::size_t k) {
      // Only the items from start on are counted; those in earlier patches drop out of the
      // difference of running totals. A saturated total stays over the budget.
      const auto [n_ops, size] = ops_size(k, sizes.total(start, start + k));
      return with_list(empty, n_ops, size) <= core.limits.relay_budget;
    });
    // Not even one item fits, so the whole bootstrap fails. Past this check best is at least 1,
    // which guarantees that the loop advances.
    if (best == 0) return core_error(too_large);
    std::vector<Item> taken(
        std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
        std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start + best)));
    patches.push_back(TerminalPatchV2{
        core.run_id, snapshot_id, seq, seq, {}, std::nullopt, ops_of(std::move(taken))});
    seq = saturating_next(seq);
    start += best;
  }
  return {};
}

// Ids beyond the table are passed over here; remap_row later turns them into 0.
template <class Rows>
void mark_used(const Rows& rows, std::vector<bool>& used) {
  for (const TerminalRow& row : rows)
    for (const protocol::CellRun& run : row.cells)
      if (run.attr_id < used.size()) used[run.attr_id] = true;
}

void remap_row(TerminalRow& row, const std::vector<std::uint32_t>& map) {
  for (protocol::CellRun& run : row.cells.edit())
    run.attr_id = run.attr_id < map.size() ? map[run.attr_id] : 0;
}

template <class Rows>
void remap(Rows& rows, const std::vector<std::uint32_t>& map) {
  for (TerminalRow& row : rows) remap_row(row, map);
}

}  // namespace

TerminalRow window_row(const TerminalCore& core, const TerminalRow& row) {
  TerminalRow copy = row;
  refit_row(copy, core.cols);
  return copy;
}

std::vector<TerminalRow> scrollback_window_rows(const TerminalCore& core) {
  // The newest rows win: with 24 screen rows and 1000 rows of history, keep is 12 * 24 = 288 and
  // the window holds rows 712 to 999, oldest first.
  const std::size_t keep = std::min(core.history.size(), kWindowScreens * core.rows);
  std::vector<TerminalRow> window;
  window.reserve(keep);
  for (auto it = core.history.end() - static_cast<std::ptrdiff_t>(keep); it != core.history.end();
       ++it)
    window.push_back(window_row(core, *it));
  return window;
}

// Reads the core without changing it and does not check the relay budget.
TerminalSnapshotV2 build_snapshot(const TerminalCore& core) {
  return snapshot_with_window(core, scrollback_window_rows(core));
}

CoreResult<std::vector<PatchOp>> rows_to_replace_ops(std::vector<TerminalRow> rows) {
  // Indexes run from 0 to 65535, so 65536 rows still pass; with one more, the cast below would
  // wrap to 0 and address the first row again.
  if (rows.size() > kMaxRowIndex + 1)
    return core_error("terminal screen row index exceeds protocol range");
  std::vector<PatchOp> ops;
  ops.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    ops.push_back(protocol::ReplaceRowOp{static_cast<std::uint16_t>(i), std::move(rows[i])});
  return ops;
}

// The core stays untouched, so a caller can compact and try again after an error. The window is
// consumed either way.
CoreResult<BootstrapMessages> build_bootstrap_messages(const TerminalCore& core,
                                                       std::uint64_t snapshot_id,
                                                       bool reset_app_cache,
                                                       std::vector<TerminalRow> window) {
  const std::uint64_t budget = core.limits.relay_budget;
  TerminalSnapshotV2 snapshot = snapshot_with_window(core, std::move(window));
  snapshot.snapshot_id = snapshot_id;
  snapshot.reset_app_cache = reset_app_cache;
  if (protocol::terminal_snapshot_msg_encoded_size(snapshot) <= budget) {
    const std::uint64_t seq = snapshot.state_seq;
    return BootstrapMessages{std::move(snapshot), {}, seq};
  }

  std::vector<TerminalRow> window_rows = std::exchange(snapshot.scrollback_window, {});
  std::vector<TerminalRow> screen_rows = std::exchange(snapshot.screen_rows, {});
  snapshot.screen_rows.reserve(screen_rows.size());
  // Each row keeps its line id and wrap flag but loses its cells, which arrive later through the
  // replace operations.
  for (const TerminalRow& row : screen_rows)
    snapshot.screen_rows.push_back(TerminalRow{row.line_id, row.wrapped, {}});
  // The split form numbers its states afresh: the skeleton is 0 and the first patch 1. Set before
  // measuring, since the seq counts towards the size.
  snapshot.state_seq = 0;
  const std::uint64_t skeleton_size = protocol::terminal_snapshot_msg_encoded_size(snapshot);
  if (skeleton_size > budget)
    return core_error("terminal bootstrap snapshot exceeds relay budget: " +
                      std::to_string(skeleton_size) + " > " + std::to_string(budget));

  std::vector<TerminalPatchV2> patches;
  std::uint64_t seq = 1;
  PrefixSizes window_sizes;
  for (const TerminalRow& row : window_rows)
    window_sizes.add(protocol::terminal_row_encoded_size(row));
  QM_TRY(fill_bootstrap_patches(
      core, snapshot_id, window_rows, window_sizes,
      [](std::size_t k, std::uint64_t rows_size) {
        // However many rows are taken, they travel in one operation, so the list header is that of
        // one item. Screen rows below are one operation each: 20 of them need a three-byte header
        // instead of one byte.
        return std::pair<std::uint64_t, std::uint64_t>{1, append_scrollback_op_size(k, rows_size)};
      },
      [](std::vector<TerminalRow> rows) {
        return std::vector<PatchOp>{protocol::AppendScrollbackOp{std::move(rows)}};
      },
      seq, patches, "single terminal scrollback row exceeds relay budget"));

  auto ops = rows_to_replace_ops(std::move(screen_rows));
  if (!ops) return tl::unexpected(std::move(ops).error());
  PrefixSizes op_sizes;
  for (const PatchOp& op : *ops) op_sizes.add(patch_op_encoded_size(op));
  QM_TRY(fill_bootstrap_patches(
      core, snapshot_id, *ops, op_sizes,
      [](std::size_t k, std::uint64_t size) {
        return std::pair<std::uint64_t, std::uint64_t>{k, size};
      },
      [](std::vector<PatchOp> taken) { return taken; }, seq, patches,
      "single terminal screen row exceeds relay budget"));

  // Numbering began at 1 and runs on from scrollback to screen, so the count is the last seq:
  // three scrollback and two screen patches end at 5, while seq already stands at 6.
  const std::uint64_t final_seq = patches.size();
  return BootstrapMessages{std::move(snapshot), std::move(patches), final_seq};
}

CoreResult<std::vector<PlainMsg>> build_snapshot_messages(TerminalCore& core, bool reset_app_cache,
                                                          std::vector<TerminalRow> window) {
  // The first snapshot uses the id the core already has; later ones take the next. The id is used
  // up only after a successful build, further down.
  const std::uint64_t id = core.snapshot_issued ? core.next_snapshot_id : core.snapshot_id;
  // A full table is compacted before every snapshot, so that attributes met while it was full
  // find room again; the snapshot carries the whole new table, so the renderer stays in step.
  if (core.attr_table.size() >= kAttrTableLimit) {
    // The window was copied out before compaction, which renumbers only the core's own rows, so it
    // needs the same map.
    if (auto map = compact_attr_table(core)) remap_row_attrs(window, *map);
  }
  auto result = build_bootstrap_messages(core, id, reset_app_cache, std::move(window));
  if (!result) {
    // When compaction drops nothing, a second build would meet the same sizes, so the first error
    // stands.
    if (!compact_attr_table(core)) return tl::unexpected(std::move(result).error());
    // The first attempt consumed the window, so it is copied again from history, whose ids are
    // already renumbered.
    result = build_bootstrap_messages(core, id, reset_app_cache, scrollback_window_rows(core));
    if (!result) return tl::unexpected(std::move(result).error());
  }

  if (!core.snapshot_issued) {
    core.snapshot_issued = true;
  } else {
    core.next_snapshot_id = saturating_next(id);
    core.snapshot_id = id;
  }
  core.state_seq = result->final_state_seq;
  core.retained_patches.clear();
  // Must come before the loop below moves the patches into messages.
  for (const TerminalPatchV2& patch : result->patches) retain_patch(core, patch);
  core.attrs_sent = core.attr_table.size();

  std::vector<PlainMsg> messages;
  messages.reserve(1 + result->patches.size());
  messages.push_back(PlainMsg{std::move(result->snapshot)});
  for (TerminalPatchV2& patch : result->patches) messages.push_back(PlainMsg{std::move(patch)});
  return messages;
}

CoreResult<std::vector<PlainMsg>> build_full_snapshot_messages(TerminalCore& core,
                                                               bool reset_app_cache) {
  return build_snapshot_messages(core, reset_app_cache, scrollback_window_rows(core));
}

void remap_row_attrs(std::vector<TerminalRow>& rows, const std::vector<std::uint32_t>& map) {
  remap(rows, map);
}

// Marks the ids in use, then renumbers them without gaps in their old order. If 0, 2 and 4 of five
// are used, the map is 0, 0, 1, 0, 2 and the table shrinks to three entries.
std::optional<std::vector<std::uint32_t>> compact_attr_table(TerminalCore& core) {
  std::vector<bool> used(core.attr_table.size(), false);
  // Kept even when no row uses it, because default blanks rely on id 0.
  used[0] = true;
  mark_used(core.history, used);
  mark_used(core.pending_scrollback, used);
  mark_used(core.screen_rows, used);
  core.transcript.visit_entries(
      0, core.transcript.size(),
      [&](const protocol::TerminalTranscriptEntryV2& entry) { mark_used(entry.rows, used); });
  if (std::count(used.begin(), used.end(), true) == static_cast<std::ptrdiff_t>(used.size()))
    return std::nullopt;

  std::vector<std::uint32_t> map(core.attr_table.size(), 0);
  std::vector<protocol::CellAttr> table;
  for (std::size_t id = 0; id < used.size(); ++id) {
    if (!used[id]) continue;
    map[id] = static_cast<std::uint32_t>(table.size());
    table.push_back(core.attr_table[id]);
  }
  // Each store marked above has to be rewritten here too; one left out would keep old ids that now
  // name other attributes.
  remap(core.history, map);
  remap(core.pending_scrollback, map);
  remap(core.screen_rows, map);
  core.transcript.rewrite_rows([&](TerminalRow& row) { remap_row(row, map); });

  // The reverse lookup must agree with the new table, or new cells would get stale ids.
  core.attr_map.clear();
  for (std::size_t id = 0; id < table.size(); ++id)
    core.attr_map.emplace(table[id], static_cast<std::uint32_t>(id));
  core.attr_table = std::move(table);
  forget_visible_sources(core);
  // Retained patches still carry the old ids and cannot be replayed against the new table. With
  // attrs_sent at 0, nothing counts as sent until a snapshot carries the table whole.
  core.retained_patches.clear();
  core.attrs_sent = 0;
  return map;
}

}  // namespace quillmox::terminal_mirror
