/*
 * Replays terminal snapshots and patches into a simple screen model of its own and compares the
 * result with the core that produced them. Each message is first encoded, measured and decoded
 * again, and it is the decoded copy that is applied. A snapshot has to come first: it sets the
 * run, snapshot id and state number that each later patch must continue. Rows are checked against
 * the attribute table and the line ids seen so far before they are stored. The first broken rule
 * is returned as a failure with a text saying what differed.
 */
#include "testing/reference_renderer.hpp"

#include <string>
#include <variant>

#include "protocol/message_sizes.hpp"

namespace quillmox::testing {
namespace {

using protocol::PatchOp;
using protocol::PlainMsg;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalSnapshotV2;

// Limit on the scrollback rows held; once an append goes past it, the oldest rows are dropped from
// the front.
constexpr std::size_t kScrollbackKept = 65536;

base::Status failure(const std::string& text) { return base::fail(text); }

std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// The separately counted size must equal the real encoded length, which is tested before the
// budget so that a wrong count is reported as such. A message of exactly budget_ bytes still
// passes.
base::Result<PlainMsg> ReferenceRenderer::round_trip(const PlainMsg& message) const {
  QM_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, protocol::encode_plain_msg(message));
  const std::uint64_t counted = protocol::plain_msg_encoded_size(message);
  if (counted != bytes.size())
    return base::fail("counted size " + num(counted) + " differs from encoded length " +
                      num(bytes.size()));
  if (bytes.size() > budget_)
    return base::fail(std::string(message.kind_name()) + " of " + num(bytes.size()) +
                      " bytes exceeds the budget " + num(budget_));
  QM_TRY_ASSIGN(PlainMsg decoded, protocol::decode_plain_msg(bytes));
  if (decoded.kind() != message.kind()) return base::fail("decoded kind differs");
  return decoded;
}

base::Status ReferenceRenderer::apply_snapshot_messages(std::span<const PlainMsg> messages) {
  if (messages.empty()) return {};
  if (messages.front().kind() != protocol::PlainMsgKind::kTerminalSnapshotV2)
    return failure("snapshot messages do not start with a snapshot");
  // The snapshot at index 0 is applied with bootstrap false and everything after it with true,
  // which makes apply_message refuse a second snapshot and lets the patches repeat known line ids.
  // An empty list has already returned, leaving the state untouched.
  for (std::size_t i = 0; i < messages.size(); ++i) QM_TRY(apply_message(messages[i], i > 0));
  return {};
}

base::Status ReferenceRenderer::apply_feed_patches(std::span<const TerminalPatchV2> patches) {
  // Wrapped as a message so that a feed patch passes the same round trip and size checks; with
  // bootstrap false its rows must bring new line ids.
  for (const TerminalPatchV2& patch : patches) QM_TRY(apply_message(PlainMsg{patch}, false));
  return {};
}

base::Status ReferenceRenderer::apply_feed_output(const terminal_mirror::FeedOutput& output) {
  // Messages go first because a snapshot among them sets the snapshot id and state number that the
  // patches are checked against.
  QM_TRY(apply_snapshot_messages(output.messages));
  return apply_feed_patches(output.patches);
}

base::Status ReferenceRenderer::apply_message(const PlainMsg& message, bool bootstrap) {
  QM_TRY_ASSIGN(const PlainMsg decoded, round_trip(message));
  if (const auto* snapshot = std::get_if<TerminalSnapshotV2>(&decoded.value)) {
    if (bootstrap) return failure("a second snapshot among bootstrap patches");
    // Compared with the original by value, since the round trip itself only checks that the kind
    // survived.
    if (*snapshot != std::get<TerminalSnapshotV2>(message.value))
      return failure("snapshot changed in the round trip");
    return apply_snapshot(*snapshot);
  }
  if (const auto* patch = std::get_if<TerminalPatchV2>(&decoded.value)) {
    if (*patch != std::get<TerminalPatchV2>(message.value))
      return failure("patch changed in the round trip");
    return apply_patch(*patch, bootstrap);
  }
  return failure("unexpected message kind " + std::string(decoded.kind_name()));
}

base::Status ReferenceRenderer::apply_snapshot(const TerminalSnapshotV2& s) {
  if (s.attrs.empty()) return failure("snapshot without the default attribute");
  if (s.screen_rows.size() != s.rows)
    return failure("snapshot has " + num(s.screen_rows.size()) + " rows for " + num(s.rows));
  has_snapshot_ = true;
  run_id_ = s.terminal_run_id;
  snapshot_id_ = s.snapshot_id;
  state_seq_ = s.state_seq;
  cols_ = s.cols;
  rows_ = s.rows;
  title_ = s.title;
  cursor_ = s.cursor;
  modes_ = s.modes;
  palette_ = s.palette;
  // The table must be replaced before the row checks below, which test attribute ids against its
  // size.
  attrs_ = s.attrs;
  // Snapshot rows may carry line ids already seen, so fresh ids are not demanded. The ids are
  // still recorded, and seen_line_ids_ is not cleared by a new snapshot, so they keep counting as
  // used for later feed patches.
  QM_TRY(check_rows(s.scrollback_window, false, "scrollback window"));
  QM_TRY(check_rows(s.screen_rows, false, "screen"));
  scrollback_.assign(s.scrollback_window.begin(), s.scrollback_window.end());
  screen_rows_ = s.screen_rows;
  return {};
}

base::Status ReferenceRenderer::apply_patch(const TerminalPatchV2& p, bool bootstrap) {
  if (!has_snapshot_) return failure("patch before any snapshot");
  if (p.terminal_run_id != run_id_)
    return failure("patch of run " + p.terminal_run_id + " on run " + run_id_);
  if (p.base_snapshot_id != snapshot_id_)
    return failure("patch on snapshot " + num(p.base_snapshot_id) + ", renderer at " +
                   num(snapshot_id_));
  // A replayed patch may stand for several states merged into one (to > from).
  if (p.from_state_seq != state_seq_ + 1 || p.to_state_seq < p.from_state_seq)
    return failure("patch " + num(p.from_state_seq) + ".." + num(p.to_state_seq) + " after state " +
                   num(state_seq_));
  // With a base length the patch extends the table, and the length must match what the renderer
  // holds: on a table of 5, a base of 5 with 2 attributes gives 7, the new ones being ids 5 and 6.
  // Without it, a non-empty list replaces the whole table and an empty one leaves it alone. This
  // precedes the operations because their rows may use the new ids.
  if (p.attrs_base_len) {
    if (*p.attrs_base_len != attrs_.size())
      return failure("attrs_base_len " + num(*p.attrs_base_len) + " with a table of " +
                     num(attrs_.size()));
    attrs_.insert(attrs_.end(), p.attrs.begin(), p.attrs.end());
  } else if (!p.attrs.empty()) {
    attrs_ = p.attrs;
  }
  for (const PatchOp& op : p.ops) QM_TRY(apply_op(op, bootstrap));
  // Moves on only after every operation has succeeded. From state 7 a patch 8..10 is accepted and
  // leaves state 10, so the next must start at 11; one starting at 7 or 9 would have been refused.
  state_seq_ = p.to_state_seq;
  return {};
}

base::Status ReferenceRenderer::check_rows(const std::vector<TerminalRow>& rows, bool fresh_ids,
                                           const char* where) {
  for (const TerminalRow& row : rows) {
    for (const protocol::CellRun& run : row.cells) {
      // Ids are indexes into the table, so with 3 attributes the ids 0 to 2 pass and 3 fails.
      if (run.attr_id >= attrs_.size())
        return failure(std::string(where) + " row uses attribute " + num(run.attr_id) + " of " +
                       num(attrs_.size()));
      if (run.cells.empty()) return failure(std::string(where) + " row has an empty run");
    }
    // The insert stands first in the condition so that the id is recorded even when fresh ids are
    // not demanded. When they are, an id repeated within the same list of rows fails as well.
    if (!seen_line_ids_.insert(row.line_id).second && fresh_ids)
      return failure(std::string(where) + " row reuses line id " + num(row.line_id));
  }
  return {};
}

base::Status ReferenceRenderer::apply_op(const PatchOp& op, bool bootstrap) {
  if (const auto* replace = std::get_if<protocol::ReplaceRowOp>(&op)) {
    if (replace->row >= screen_rows_.size())
      return failure("replace_row " + num(replace->row) + " on " + num(screen_rows_.size()) +
                     " rows");
    // The row is checked before it is stored, so a refused row never reaches the screen. Outside
    // bootstrap even a replacement for the same position needs a line id not seen before.
    QM_TRY(check_rows({replace->line}, !bootstrap, "replace_row"));
    screen_rows_[replace->row] = replace->line;
  } else if (const auto* append = std::get_if<protocol::AppendScrollbackOp>(&op)) {
    // In a feed patch, a row that moves from the screen into scrollback must therefore arrive
    // under a new line id.
    QM_TRY(check_rows(append->rows, !bootstrap, "append_scrollback"));
    scrollback_.insert(scrollback_.end(), append->rows.begin(), append->rows.end());
    while (scrollback_.size() > kScrollbackKept) scrollback_.pop_front();
  } else if (const auto* cursor = std::get_if<protocol::SetCursorOp>(&op)) {
    cursor_ = cursor->cursor;
  } else if (const auto* title = std::get_if<protocol::SetTitleOp>(&op)) {
    title_ = title->title;
  } else if (const auto* alt = std::get_if<protocol::SwitchAltScreenOp>(&op)) {
    // Only the flag changes here; the rows of the other screen have to come as replace_row
    // operations.
    modes_.alt_screen = alt->active;
  } else if (const auto* mode = std::get_if<protocol::SetModeOp>(&op)) {
    (mode->mode == protocol::TerminalMode::kBracketedPaste ? modes_.bracketed_paste
                                                           : modes_.application_cursor) =
        mode->enabled;
  } else if (std::holds_alternative<protocol::BellOp>(op)) {
    ++bells_;
  } else {
    // The number reported is the position of the alternative in the PatchOp variant.
    return failure("operation kind " + num(op.index()) + " is never produced by the core");
  }
  return {};
}

// Meant to be called once the core's output has been applied, as both sides must stand at the same
// snapshot and state. Scrollback, palette, run id and column count take no part in the comparison.
base::Status ReferenceRenderer::check_matches(const terminal_mirror::TerminalCore& core) const {
  if (!has_snapshot_) return failure("no snapshot applied");
  if (snapshot_id_ != core.snapshot_id)
    return failure("snapshot id " + num(snapshot_id_) + ", core " + num(core.snapshot_id));
  if (state_seq_ != core.state_seq)
    return failure("state " + num(state_seq_) + ", core " + num(core.state_seq));
  // The counts must agree first, because the loop below indexes both lists by the same i.
  if (screen_rows_.size() != core.screen_rows.size())
    return failure("row count differs from the core's");
  for (std::size_t i = 0; i < screen_rows_.size(); ++i)
    if (screen_rows_[i] != core.screen_rows[i])
      return failure("row " + num(i) + " differs from the core's");
  if (cursor_ != core.cursor) return failure("cursor differs from the core's");
  if (modes_ != core.modes) return failure("modes differ from the core's");
  if (title_ != core.title) return failure("title differs from the core's");
  // The core's table may already hold attributes it has not sent: with 8 in the table and 6 sent,
  // the renderer must hold exactly the first 6. The two size tests come before std::equal and keep
  // it from reading past the end of the core's table.
  if (core.attrs_sent > core.attr_table.size() || attrs_.size() != core.attrs_sent ||
      !std::equal(attrs_.begin(), attrs_.end(), core.attr_table.begin()))
    return failure("attribute table of " + num(attrs_.size()) + " differs from the core's first " +
                   num(core.attrs_sent));
  return {};
}

}  // namespace quillmox::testing
