#pragma once
// A reference renderer: the phone app's view of one terminal, built only from snapshot and patch
// messages that went through a real encode/decode round trip, checking every rule a renderer
// relies on. Used by the terminal-core tests, the resume tests and the fake app peer.
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "terminal_mirror/terminal_core.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::testing {

class ReferenceRenderer {
 public:
  explicit ReferenceRenderer(std::uint64_t budget = 983040) : budget_(budget) {}

  // Snapshot messages (a snapshot, then its bootstrap patches), as a reset feed or a snapshot
  // request gives them. Bootstrap patches may carry ids the renderer has seen.
  base::Status apply_snapshot_messages(std::span<const protocol::PlainMsg> messages);
  // The patches of a feed, in order: their rows must carry line ids never seen before.
  base::Status apply_feed_patches(std::span<const protocol::TerminalPatchV2> patches);
  // A feed's whole output: its messages, then its patches.
  base::Status apply_feed_output(const terminal_mirror::FeedOutput& output);

  // Rows (ids, wrapped flags, runs), cursor, modes and title equal the core's, and the table
  // equals the core's first attrs_sent entries.
  base::Status check_matches(const terminal_mirror::TerminalCore& core) const;

  bool has_snapshot() const { return has_snapshot_; }
  const std::string& run_id() const { return run_id_; }
  std::uint64_t snapshot_id() const { return snapshot_id_; }
  std::uint64_t state_seq() const { return state_seq_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  const std::string& title() const { return title_; }
  const protocol::CursorState& cursor() const { return cursor_; }
  const protocol::TerminalModes& modes() const { return modes_; }
  const std::vector<protocol::CellAttr>& attrs() const { return attrs_; }
  const std::vector<protocol::TerminalRow>& screen_rows() const { return screen_rows_; }
  const std::deque<protocol::TerminalRow>& scrollback() const { return scrollback_; }
  std::uint64_t bells() const { return bells_; }
  void set_budget(std::uint64_t budget) { budget_ = budget; }

 private:
  // Encodes, checks the size against the count and the budget, decodes.
  base::Result<protocol::PlainMsg> round_trip(const protocol::PlainMsg& message) const;
  base::Status apply_message(const protocol::PlainMsg& message, bool bootstrap);
  base::Status apply_snapshot(const protocol::TerminalSnapshotV2& snapshot);
  base::Status apply_patch(const protocol::TerminalPatchV2& patch, bool bootstrap);
  base::Status check_rows(const std::vector<protocol::TerminalRow>& rows, bool fresh_ids,
                          const char* where);
  base::Status apply_op(const protocol::PatchOp& op, bool bootstrap);

  std::uint64_t budget_;
  bool has_snapshot_ = false;
  std::string run_id_;
  std::uint64_t snapshot_id_ = 0;
  std::uint64_t state_seq_ = 0;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
  std::string title_;
  protocol::CursorState cursor_;
  protocol::TerminalModes modes_;
  protocol::PaletteState palette_;
  std::vector<protocol::CellAttr> attrs_;
  std::vector<protocol::TerminalRow> screen_rows_;
  std::deque<protocol::TerminalRow> scrollback_;
  std::unordered_set<std::uint64_t> seen_line_ids_;
  std::uint64_t bells_ = 0;
};

}  // namespace quillmox::testing
