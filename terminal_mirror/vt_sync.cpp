/*
 * Turns the changes of one feed into numbered patches whose encoded messages stay within the relay
 * budget. The comparison yields operations, and the packing loops ask a size probe how many rows
 * or operations the next patch can take, then emit it. Each emission advances the core's sequence
 * number and marks its attribute table as sent, which changes the size of the patch after it, so
 * probing and emitting must alternate. Emitted patches are also kept in the core when retention is
 * on.
 */
#include "terminal_mirror/vt_sync.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "terminal_mirror/size_plan.hpp"
#include "protocol/message_sizes.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::PatchOp;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;

constexpr const char* kScrollbackRowTooLarge =
    "single terminal scrollback row exceeds relay budget";
constexpr const char* kOperationTooLarge = "single terminal patch operation exceeds relay budget";

// The patch emit_patch would make now, without operations.
TerminalPatchV2 empty_patch_now(const TerminalCore& core) {
  // Both sequence fields hold the number that make_patch would take next, but the core is left
  // unchanged, so this can be called any number of times before emitting.
  AttrTableDelta delta = attr_table_delta(core);
  const std::uint64_t seq = saturating_next(core.state_seq);
  return {core.run_id, core.snapshot_id, seq, seq, std::move(delta.attrs), delta.attrs_base_len,
          {}};
}

// The size of the patch emit_patch would make now without operations. The table's part is
// counted where it lies rather than copied into a patch: a full table is 4096 attributes.
std::uint64_t empty_patch_size_now(const TerminalCore& core) {
  const AttrTableDeltaView delta = attr_table_delta_view(core);
  const std::uint64_t seq = saturating_next(core.state_seq);
  const TerminalPatchV2 bare{core.run_id, core.snapshot_id, seq, seq, {}, delta.attrs_base_len, {}};
  // An empty delta does not point into the table, so its offset is set to 0 instead of being
  // computed by pointer subtraction.
  const std::size_t from =
      delta.attrs.empty() ? 0
                          : static_cast<std::size_t>(delta.attrs.data() - core.attr_table.data());
  const std::uint64_t size =
      with_list(protocol::terminal_patch_msg_encoded_size(bare), delta.attrs.size(),
                core.attr_sizes.total(core.attr_table, from, from + delta.attrs.size()));
  // The counted size decides what fits and is stored with the retained patch, so debug builds
  // compare it with a real encoding of the attribute list.
  assert(size == protocol::terminal_patch_msg_encoded_size(bare) -
                     protocol::attrs_field_encoded_size({}) +
                     protocol::attrs_field_encoded_size(delta.attrs) &&
         "the attributes counted from their sizes differ from their encoded size");
  return size;
}

// Sizes of candidate patches as emit_patch would make them now, counted from their parts.
class PatchProbe {
 public:
  // Takes the empty size once, so each later question is only arithmetic. The result is stale as
  // soon as a patch is emitted or the attribute table changes; build a new probe then.
  PatchProbe(const TerminalCore& core)
      : empty_size_(empty_patch_size_now(core)), budget_(core.limits.relay_budget) {}
  // The message size of a patch of `n` operations of `ops_size` bytes in all.
  std::uint64_t size(std::uint64_t n, std::uint64_t ops_size) const {
    return with_list(empty_size_, n, ops_size);
  }
  bool fits(std::uint64_t n, std::uint64_t ops_size) const { return size(n, ops_size) <= budget_; }

 private:
  std::uint64_t empty_size_;
  std::uint64_t budget_;
};

// Tells the packing loops whether a patch without operations would still carry something, namely
// table entries the app has not been sent.
bool unsent_attrs(const TerminalCore& core) { return core.attrs_sent < core.attr_table.size(); }

std::vector<TerminalRow> take_rows(std::vector<TerminalRow>& rows, std::size_t from,
                                   std::size_t count) {
  // Moves the rows out but leaves the vector's length alone, so indexes into it and into the
  // prefix sizes stay valid. The range must lie within the vector.
  return {std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
          std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from + count))};
}

// emit_patch for a patch whose message size the probe has counted already.
TerminalPatchV2 emit_counted_patch(TerminalCore& core, std::vector<PatchOp> ops,
                                   std::uint64_t size);

}  // namespace

// Sums the encoded sizes of table entries [from, to) out of running totals. With entry sizes 5, 7
// and 8 the totals are 5, 12 and 20, so the range from 1 to 3 gives 20 - 5 = 15.
std::uint64_t AttrSizeCache::total(std::span<const protocol::CellAttr> table, std::size_t from,
                                   std::size_t to) {
  if (from >= to) return 0;
  std::size_t same = 0;
  // The cached copies are compared with the table, and totals are kept just up to the first
  // difference. A replaced or rewritten table therefore needs no explicit invalidation. Entries
  // past `to` are dropped as well and counted again when next asked for.
  const std::size_t kept = std::min(counted_.size(), to);
  while (same < kept && counted_[same] == table[same]) ++same;
  counted_.resize(same);
  ends_.resize(same);
  for (std::size_t i = same; i < to; ++i) {
    counted_.push_back(table[i]);
    ends_.push_back((i == 0 ? 0 : ends_[i - 1]) + protocol::cell_attr_encoded_size_exact(table[i]));
  }
  return ends_[to - 1] - (from == 0 ? 0 : ends_[from - 1]);
}

PrefixSizes row_sizes(const std::vector<TerminalRow>& rows) {
  PrefixSizes sizes;
  for (const TerminalRow& row : rows) sizes.add(protocol::terminal_row_encoded_size(row));
  return sizes;
}

namespace {

std::uint64_t written_op_size(const PatchOp& op) {
  return protocol::msgpack::encoded_size_with(
      [&](protocol::Writer& w) { protocol::write_patch_op(w, op); });
}

}  // namespace

std::uint64_t patch_op_encoded_size(const PatchOp& op) {
  // A replace_row operation is its fixed part around the row, and rows are counted from their
  // parts.
  if (const auto* replace = std::get_if<protocol::ReplaceRowOp>(&op)) {
    // The empty row's size is the same for every operation, so it is measured once and kept.
    static const std::uint64_t empty_row = protocol::terminal_row_encoded_size(TerminalRow{});
    const std::uint64_t line = protocol::terminal_row_encoded_size(replace->line);
    // A row that cannot fit is reported as such before its size enters any sum.
    if (line == kNoFit) return kNoFit;
    // The operation is measured with its real row index around an empty row, then the empty row is
    // exchanged for the real one. If those take 20 and 4 bytes and the line takes 50, the result
    // is 20 - 4 + 50 = 66.
    return size_sum(written_op_size(protocol::ReplaceRowOp{replace->row, {}}) - empty_row, line);
  }
  return written_op_size(op);
}

std::uint64_t append_scrollback_op_size(std::uint64_t n, std::uint64_t rows_size) {
  static const std::uint64_t empty = patch_op_encoded_size(protocol::AppendScrollbackOp{});
  return with_list(empty, n, rows_size);
}

// Walks the new rows only: with 24 previous and 30 new rows, rows 24 to 29 are all returned, while
// with 20 new rows nothing is said about the old rows 20 to 23. The index is narrowed to 16 bits,
// so the screen must have at most 65536 rows.
std::optional<std::pair<std::uint16_t, TerminalRow>> next_changed_row(
    const std::vector<TerminalRow>& new_rows, const std::vector<TerminalRow>& previous_rows,
    std::size_t& position) {
  for (; position < new_rows.size(); ++position) {
    const std::size_t i = position;
    if (i < previous_rows.size() && rows_equal_in_content(new_rows[i], previous_rows[i])) continue;
    // Steps past the row before returning, or the next call would return the same one again.
    ++position;
    return std::pair{static_cast<std::uint16_t>(i), new_rows[i]};
  }
  return std::nullopt;
}

std::vector<PatchOp> collect_feed_ops(TerminalCore& core, const SyncOutcome& outcome) {
  std::vector<PatchOp> ops;
  // After a reset the comparison is skipped and the bell is the one operation that can result.
  if (!outcome.reset) {
    std::size_t position = 0;
    while (auto changed = next_changed_row(core.screen_rows, outcome.previous_rows, position))
      ops.push_back(protocol::ReplaceRowOp{changed->first, std::move(changed->second)});
    if (core.cursor != outcome.previous_cursor) ops.push_back(protocol::SetCursorOp{core.cursor});
    if (core.title != outcome.previous_title) ops.push_back(protocol::SetTitleOp{core.title});
    if (core.modes.alt_screen != outcome.previous_modes.alt_screen)
      ops.push_back(protocol::SwitchAltScreenOp{core.modes.alt_screen});
    if (core.modes.bracketed_paste != outcome.previous_modes.bracketed_paste)
      ops.push_back(
          protocol::SetModeOp{protocol::TerminalMode::kBracketedPaste, core.modes.bracketed_paste});
    if (core.modes.application_cursor != outcome.previous_modes.application_cursor)
      ops.push_back(protocol::SetModeOp{protocol::TerminalMode::kApplicationCursor,
                                        core.modes.application_cursor});
  }
  // Reading the bell also clears it, reset or not, so one ring is reported once.
  if (std::exchange(core.emulator->events.bell, false)) ops.push_back(protocol::BellOp{});
  return ops;
}

CoreResult<std::vector<TerminalPatchV2>> build_feed_patches(TerminalCore& core,
                                                            std::vector<TerminalRow> rows,
                                                            std::vector<PatchOp> ops) {
  const PrefixSizes sizes = row_sizes(rows);
  return build_feed_patches(core, std::move(rows), sizes, std::move(ops));
}

// `sizes` must describe exactly these rows, index for index, since the rows are not measured
// again. Scrollback goes out first and the operations follow it, in the same patch if there is
// room. With neither rows nor operations no patch is made and the sequence number stays put.
CoreResult<std::vector<TerminalPatchV2>> build_feed_patches(TerminalCore& core,
                                                            std::vector<TerminalRow> rows,
                                                            const PrefixSizes& sizes,
                                                            std::vector<PatchOp> ops) {
  if (rows.empty()) return split_ops_into_patches(core, std::move(ops));
  std::uint64_t ops_size = 0;
  for (const PatchOp& op : ops) ops_size = size_sum(ops_size, patch_op_encoded_size(op));

  std::vector<TerminalPatchV2> patches;
  std::size_t start = 0;
  while (start < rows.size()) {
    const PatchProbe probe(core);
    const std::size_t left = rows.size() - start;
    const auto append_size = [&](std::size_t k) {
      return append_scrollback_op_size(k, sizes.total(start, start + k));
    };
    // The first choice is everything left in one patch. Should the rows fit but not together with
    // the operations, the rows go alone below and the operations are split after the loop.
    if (probe.fits(1 + ops.size(), size_sum(append_size(left), ops_size))) {
      std::vector<PatchOp> all;
      all.reserve(1 + ops.size());
      all.push_back(protocol::AppendScrollbackOp{take_rows(rows, start, left)});
      std::move(ops.begin(), ops.end(), std::back_inserter(all));
      // Sizes come from the prefix totals and the length of `ops`, neither of which is altered by
      // having moved the elements out.
      patches.push_back(emit_counted_patch(
          core, std::move(all), probe.size(1 + ops.size(), size_sum(append_size(left), ops_size))));
      return patches;
    }
    const std::size_t best =
        largest_fitting_prefix(left, [&](std::size_t k) { return probe.fits(1, append_size(k)); });
    if (best > 0) {
      std::vector<PatchOp> one;
      const std::uint64_t size = probe.size(1, append_size(best));
      one.push_back(protocol::AppendScrollbackOp{take_rows(rows, start, best)});
      patches.push_back(emit_counted_patch(core, std::move(one), size));
      // The next round starts at the first row not yet sent, with a fresh probe.
      start += best;
    } else if (unsent_attrs(core) && probe.fits(0, 0)) {
      // Not even one row fits beside the unsent attributes, so they go in a patch of their own.
      // That marks the table as sent, so the next round either places a row or fails; this branch
      // cannot repeat endlessly.
      patches.push_back(emit_patch(core, {}));
    } else {
      return core_error(kScrollbackRowTooLarge);
    }
  }
  auto rest = split_ops_into_patches(core, std::move(ops));
  if (!rest) return rest;
  std::move(rest->begin(), rest->end(), std::back_inserter(patches));
  return patches;
}

// Packs operations greedily, keeping their order and never dividing one. An empty list gives no
// patches, even if attributes are still unsent.
CoreResult<std::vector<TerminalPatchV2>> split_ops_into_patches(TerminalCore& core,
                                                                std::vector<PatchOp> ops) {
  PrefixSizes sizes;
  for (const PatchOp& op : ops) sizes.add(patch_op_encoded_size(op));
  std::vector<TerminalPatchV2> patches;
  std::size_t start = 0;
  while (start < ops.size()) {
    const PatchProbe probe(core);
    const std::size_t best = largest_fitting_prefix(ops.size() - start, [&](std::size_t k) {
      return probe.fits(k, sizes.total(start, start + k));
    });
    if (best > 0) {
      std::vector<PatchOp> part(
          std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(start)),
          std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(start + best)));
      patches.push_back(emit_counted_patch(core, std::move(part),
                                           probe.size(best, sizes.total(start, start + best))));
      start += best;
    } else if (unsent_attrs(core) && probe.fits(0, 0)) {
      // Sends the attributes alone to make room, then retries the same operation, as the row loop
      // does.
      patches.push_back(emit_patch(core, {}));
    } else {
      return core_error(kOperationTooLarge);
    }
  }
  return patches;
}

bool patch_fits_budget(const TerminalCore& core, const std::vector<PatchOp>& ops) {
  // Encodes a complete trial patch, including a copy of the operations, and leaves the core
  // unchanged. A size equal to the budget still fits.
  TerminalPatchV2 patch = empty_patch_now(core);
  patch.ops = ops;
  return protocol::terminal_patch_msg_encoded_size(patch) <= core.limits.relay_budget;
}

namespace {

// Commits a patch to the core: a state at 41 moves to 42, and the patch carries 42 in both
// sequence fields.
TerminalPatchV2 make_patch(TerminalCore& core, std::vector<PatchOp> ops) {
  core.state_seq = saturating_next(core.state_seq);
  // The delta must be taken before attrs_sent is raised, otherwise it would come out empty and the
  // app would miss the new entries.
  AttrTableDelta delta = attr_table_delta(core);
  // The maximum keeps the sent count from falling if the table is shorter than what was already
  // sent.
  core.attrs_sent = std::max<std::uint64_t>(core.attrs_sent, core.attr_table.size());
  return {core.run_id,    core.snapshot_id,       core.state_seq,
          core.state_seq, std::move(delta.attrs), delta.attrs_base_len,
          std::move(ops)};
}

TerminalPatchV2 emit_counted_patch(TerminalCore& core, std::vector<PatchOp> ops,
                                   std::uint64_t size) {
  TerminalPatchV2 patch = make_patch(core, std::move(ops));
  if (core.retain_limit != 0)
    core.retained_patches.push(patch, size, core.retain_limit, core.limits.replay_max_bytes);
  return patch;
}

}  // namespace

TerminalPatchV2 emit_patch(TerminalCore& core, std::vector<PatchOp> ops) {
  TerminalPatchV2 patch = make_patch(core, std::move(ops));
  retain_patch(core, patch);
  return patch;
}

// With 10 entries of which 7 are sent, an incremental core yields the last 3 with base 7, any
// other core all 10 without a base. When nothing is unsent both parts are empty. The span points
// into the core's table and must not outlive a change to it.
AttrTableDeltaView attr_table_delta_view(const TerminalCore& core) {
  const std::uint64_t length = core.attr_table.size();
  const std::uint64_t sent = core.attrs_sent;
  if (sent >= length) return {};
  const std::span<const protocol::CellAttr> table(core.attr_table);
  if (core.incremental()) return {table.subspan(sent), static_cast<std::uint32_t>(sent)};
  return {table, std::nullopt};
}

AttrTableDelta attr_table_delta(const TerminalCore& core) {
  const AttrTableDeltaView view = attr_table_delta_view(core);
  // Copies the entries so that the patch stays valid when the table changes later.
  return {{view.attrs.begin(), view.attrs.end()}, view.attrs_base_len};
}

void retain_patch(TerminalCore& core, TerminalPatchV2 patch) {
  if (core.retain_limit == 0) return;
  // The size must be measured before the patch is moved into the store.
  const std::uint64_t size = protocol::terminal_patch_msg_encoded_size(patch);
  core.retained_patches.push(std::move(patch), size, core.retain_limit,
                             core.limits.replay_max_bytes);
}

}  // namespace quillmox::terminal_mirror
