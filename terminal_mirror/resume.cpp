/*
 * Brings a renderer back in step with the core, by replaying retained patches where possible and
 * by a full snapshot otherwise, and applies size changes to the model. A resume collects an
 * unbroken run of patches from the renderer's state to the newest, then joins neighbours into
 * larger messages within the relay budget. Render acknowledgements drop patches from the front of
 * the same retained list. The accepted mode is read from the finished answer, so the answer has to
 * be built first.
 */
#include "terminal_mirror/resume.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "terminal_mirror/size_plan.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/vt_sync.hpp"
#include "protocol/message_sizes.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::PlainMsg;
using protocol::TerminalPatchV2;

// The retained patches from the renderer's seq + 1 up to the core's seq, or nothing when they
// cannot be replayed safely: a gap, too many or too large patches, or an attribute delta the
// renderer cannot take.
std::optional<std::vector<TerminalPatchV2>> replay_list(const TerminalCore& core,
                                                        const protocol::ResumeV2& resume) {
  // State numbers mean something only within one run and one snapshot, so both ids must match
  // before the numbers are compared.
  if (!resume.terminal_run_id || *resume.terminal_run_id != core.run_id) return std::nullopt;
  if (!resume.last_snapshot_id || *resume.last_snapshot_id != core.snapshot_id) return std::nullopt;
  if (resume.last_applied_state_seq > core.state_seq) return std::nullopt;
  std::vector<TerminalPatchV2> taken;
  // An empty list means the renderer is up to date, which differs from no list, where the caller
  // builds a snapshot.
  if (resume.last_applied_state_seq == core.state_seq) return taken;

  const auto& kept = core.retained_patches;
  // A patch may cover several states, and replay can only start where one begins. With patches 5
  // to 7 and 8 to 9, a renderer at 7 starts at the second; one at 5 looks for a patch from 6,
  // finds none and gets a snapshot.
  std::uint64_t next = saturating_next(resume.last_applied_state_seq);
  std::size_t at = 0;
  while (at < kept.size() && kept[at].from_state_seq != next) ++at;
  std::uint64_t total = 0;
  for (;; ++at) {
    if (at >= kept.size() || kept[at].from_state_seq != next) return std::nullopt;
    // Checked before the patch is added: exactly replay_max_patches may be taken, provided the
    // last of them reaches the core's state.
    if (taken.size() >= core.limits.replay_max_patches) return std::nullopt;
    const TerminalPatchV2& patch = kept[at];
    const std::uint64_t size = kept.encoded_size(at);
    total = size_sum(total, size);
    // The total bounds the whole replay. The single size is checked as well because merging joins
    // patches but never splits one, so a patch over the relay budget could not be sent.
    if (total > core.limits.replay_max_bytes || size > core.limits.relay_budget)
      return std::nullopt;
    if (patch.attrs_base_len && !core.incremental()) return std::nullopt;
    taken.push_back(patch);
    if (patch.to_state_seq >= core.state_seq) return taken;
    next = saturating_next(patch.to_state_seq);
  }
}

// A joined patch has room for one attribute list, so patches whose list is a delta on a base
// length stay separate. The test against kU64Max keeps the + 1 from wrapping to 0.
bool can_join(const TerminalPatchV2& a, const TerminalPatchV2& b) {
  return a.terminal_run_id == b.terminal_run_id && a.base_snapshot_id == b.base_snapshot_id &&
         a.to_state_seq != kU64Max && a.to_state_seq + 1 == b.from_state_seq && !a.attrs_base_len &&
         !b.attrs_base_len;
}

std::uint64_t ops_size(const TerminalPatchV2& patch) {
  std::uint64_t total = 0;
  for (const auto& op : patch.ops) total = size_sum(total, patch_op_encoded_size(op));
  return total;
}

// A patch being merged, with the summed sizes of its operations, so that a candidate join is
// counted from its fields and the sum instead of from all of its operations again.
struct Pending {
  TerminalPatchV2 patch;
  std::uint64_t ops_bytes = 0;
};

// The size of `pending` extended to `next`: A's fields with B's `to_state_seq` and B's `attrs` when
// B has any, and the operations of both.
std::uint64_t joined_size(Pending& pending, const TerminalPatchV2& next,
                          std::uint64_t next_ops_bytes) {
  // The pending patch is altered in place, measured and put back, which spares copying its
  // operations.
  TerminalPatchV2& a = pending.patch;
  std::vector<protocol::PatchOp> ops = std::exchange(a.ops, {});
  const std::uint64_t own_to = std::exchange(a.to_state_seq, next.to_state_seq);
  std::vector<protocol::CellAttr> own_attrs;
  if (!next.attrs.empty()) own_attrs = std::exchange(a.attrs, next.attrs);
  // The patch is measured while its operation list is empty; the count and summed bytes of both
  // lists are then added through with_list.
  const std::uint64_t size =
      with_list(protocol::terminal_patch_msg_encoded_size(a), ops.size() + next.ops.size(),
                size_sum(pending.ops_bytes, next_ops_bytes));
  // The caller may still refuse the join, and then sends this patch as it was, so each changed
  // field is restored.
  a.ops = std::move(ops);
  a.to_state_seq = own_to;
  if (!next.attrs.empty()) a.attrs = std::move(own_attrs);
  return size;
}

// Joins greedily in order: patches 5 to 5, 6 to 6 and 7 to 7 become one patch 5 to 7 if it fits.
// When a join does not fit, the pending patch is sent and the next one starts a new message. A
// patch standing alone is not measured here; replay_list has already refused those over the
// budget.
std::vector<PlainMsg> merge_into_messages(std::vector<TerminalPatchV2> patches,
                                          std::uint64_t budget) {
  std::vector<PlainMsg> messages;
  if (patches.empty()) return messages;
  Pending pending{std::move(patches.front()), 0};
  pending.ops_bytes = ops_size(pending.patch);
  for (std::size_t i = 1; i < patches.size(); ++i) {
    TerminalPatchV2& next = patches[i];
    const std::uint64_t next_ops_bytes = ops_size(next);
    if (can_join(pending.patch, next) && joined_size(pending, next, next_ops_bytes) <= budget) {
      TerminalPatchV2& a = pending.patch;
      a.to_state_seq = next.to_state_seq;
      // The later list replaces the earlier one, while an empty list leaves the earlier one in
      // place. This is the same choice joined_size measured.
      if (!next.attrs.empty()) a.attrs = std::move(next.attrs);
      std::move(next.ops.begin(), next.ops.end(), std::back_inserter(a.ops));
      pending.ops_bytes = size_sum(pending.ops_bytes, next_ops_bytes);
      continue;
    }
    messages.push_back(PlainMsg{std::move(pending.patch)});
    pending = Pending{std::move(next), next_ops_bytes};
  }
  messages.push_back(PlainMsg{std::move(pending.patch)});
  return messages;
}

// The resize steps both resizes share: the main grid's scrollback limit, both grids, the rows
// (the sync's outcome is dropped: a resize makes no patch) and the history refitted.
void resize_model(TerminalCore& core, base::TerminalGrid size) {
  // The order matters: the grids take their new size before the sync reads the screen, and what
  // was remembered about the visible rows is dropped before it too, since it describes the old
  // layout.
  auto& screen = core.emulator->screen;
  screen.grid.set_scrollback_len(history_limit(size.cols));
  screen.grid.resize_grid(size.rows, size.cols);
  screen.alternate_grid.resize_grid(size.rows, size.cols);
  forget_visible_sources(core);
  sync_from_screen(core);
  refit_history_rows(core);
}

bool holds_kind(std::span<const PlainMsg> messages, protocol::PlainMsgKind kind) {
  for (const auto& m : messages) {
    if (m.kind() == kind) return true;
  }
  return false;
}

}  // namespace

void apply_render_ack(TerminalCore& core, const protocol::RenderAckV2& ack) {
  // A late acknowledgement for an earlier run or snapshot is ignored, as its state number could
  // otherwise drop patches still needed under the current one.
  if (ack.terminal_run_id != core.run_id || ack.snapshot_id != core.snapshot_id) return;
  // Only patches that end at or before the acknowledged state go: an acknowledgement of 7 drops 5
  // to 7 but keeps 6 to 9.
  while (!core.retained_patches.empty() &&
         core.retained_patches.front().to_state_seq <= ack.applied_state_seq) {
    core.retained_patches.pop_front();
  }
}

CoreResult<std::vector<PlainMsg>> resume_terminal_stream(TerminalCore& core,
                                                         const protocol::ResumeV2& resume) {
  if (auto replay = replay_list(core, resume))
    return merge_into_messages(std::move(*replay), core.limits.relay_budget);
  return build_full_snapshot_messages(core, true);
}

protocol::ResumeAcceptedV2 resume_accepted_for(const TerminalCore& core,
                                               std::span<const PlainMsg> answer) {
  using protocol::ResumeAcceptMode;
  // A snapshot outranks patches when the answer holds both, and an answer with neither counts as
  // up to date.
  const ResumeAcceptMode mode = holds_kind(answer, protocol::PlainMsgKind::kTerminalSnapshotV2)
                                    ? ResumeAcceptMode::kSendingSnapshot
                                : holds_kind(answer, protocol::PlainMsgKind::kTerminalPatchV2)
                                    ? ResumeAcceptMode::kReplayingPatches
                                    : ResumeAcceptMode::kUpToDate;
  return {mode, core.state_seq};
}

CoreResult<std::vector<PlainMsg>> apply_remote_resize(TerminalCore& core,
                                                      const protocol::ResizeEventV2& event,
                                                      bool reset_app_cache) {
  const base::TerminalGrid size = clamp_terminal_grid({event.cols, event.rows});
  // An unchanged size skips the model work, but the renderer still gets its acknowledgement and a
  // snapshot.
  if (size != base::TerminalGrid{core.cols, core.rows}) resize_model(core, size);
  auto snapshot = build_full_snapshot_messages(core, reset_app_cache);
  // On failure no acknowledgement is returned either, though the model already has its new size.
  if (!snapshot) return tl::unexpected(std::move(snapshot).error());
  std::vector<PlainMsg> messages;
  messages.reserve(snapshot->size() + 1);
  messages.push_back(PlainMsg{protocol::ResizeAckV2{event.resize_seq}});
  for (auto& m : *snapshot) messages.push_back(std::move(m));
  return messages;
}

// Resizes without building messages. A changed size takes a new snapshot id, restarts the state
// numbers at 0 and clears the patches made for the old id, so a renderer that resumes with the old
// id fails the check in replay_list and gets a snapshot.
void resize_terminal_core(TerminalCore& core, base::TerminalGrid grid) {
  const base::TerminalGrid size = clamp_terminal_grid(grid);
  if (size != base::TerminalGrid{core.cols, core.rows}) {
    core.snapshot_id = core.next_snapshot_id;
    core.next_snapshot_id = saturating_next(core.next_snapshot_id);
    core.snapshot_issued = true;
    core.state_seq = 0;
    core.retained_patches.clear();
    resize_model(core, size);
  }
  // Counts the whole attribute table as sent, also when the size did not change.
  core.attrs_sent = core.attr_table.size();
}

}  // namespace quillmox::terminal_mirror
