#pragma once
// What a feed tells the app: the operations from comparing the core with its previous state, and
// the patches they are packed into so that every patch message fits the relay budget.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "terminal_mirror/size_plan.hpp"
#include "terminal_mirror/terminal_core.hpp"

namespace quillmox::terminal_mirror {

// From `position` on, the next index whose new row differs from the previous row there (or has
// none there), with a copy of the new row; `position` moves past it. Nothing at the end.
std::optional<std::pair<std::uint16_t, protocol::TerminalRow>> next_changed_row(
    const std::vector<protocol::TerminalRow>& new_rows,
    const std::vector<protocol::TerminalRow>& previous_rows, std::size_t& position);

// The feed's operations in sending order; the bell is lowered when it was rung.
std::vector<protocol::PatchOp> collect_feed_ops(TerminalCore& core, const SyncOutcome& outcome);

// The rows that scrolled off (oldest first) and the operations, packed into patches.
CoreResult<std::vector<protocol::TerminalPatchV2>> build_feed_patches(
    TerminalCore& core, std::vector<protocol::TerminalRow> rows,
    std::vector<protocol::PatchOp> ops);
// The same with the rows' encoded sizes counted already.
CoreResult<std::vector<protocol::TerminalPatchV2>> build_feed_patches(
    TerminalCore& core, std::vector<protocol::TerminalRow> rows, const PrefixSizes& row_sizes,
    std::vector<protocol::PatchOp> ops);
// The encoded sizes of rows, as running totals.
PrefixSizes row_sizes(const std::vector<protocol::TerminalRow>& rows);
CoreResult<std::vector<protocol::TerminalPatchV2>> split_ops_into_patches(
    TerminalCore& core, std::vector<protocol::PatchOp> ops);
// Whether the patch emit_patch would make now from `ops` fits the budget.
bool patch_fits_budget(const TerminalCore& core, const std::vector<protocol::PatchOp>& ops);
protocol::TerminalPatchV2 emit_patch(TerminalCore& core, std::vector<protocol::PatchOp> ops);

struct AttrTableDelta {
  std::vector<protocol::CellAttr> attrs;
  std::optional<std::uint32_t> attrs_base_len;
};
AttrTableDelta attr_table_delta(const TerminalCore& core);
// The same part of the table, in place.
struct AttrTableDeltaView {
  std::span<const protocol::CellAttr> attrs;
  std::optional<std::uint32_t> attrs_base_len;
};
AttrTableDeltaView attr_table_delta_view(const TerminalCore& core);
void retain_patch(TerminalCore& core, protocol::TerminalPatchV2 patch);

std::uint64_t patch_op_encoded_size(const protocol::PatchOp& op);
// The size of an append_scrollback operation holding `n` rows of `rows_size` bytes in all.
std::uint64_t append_scrollback_op_size(std::uint64_t n, std::uint64_t rows_size);

}  // namespace quillmox::terminal_mirror
