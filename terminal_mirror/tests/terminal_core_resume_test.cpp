/*
 * Checks how a terminal core brings a returning renderer up to date, and how render acks and
 * resizes change what it can still replay. A test first builds a core and issues its first
 * snapshot, then emits title patches or feeds output, so that state_seq and retained_patches move
 * on from a known start. A resume names the run, the snapshot and the last applied sequence
 * number; the answer is nothing, a run of patches or a snapshot, and resume_accepted_for turns it
 * into a mode and a target. That call has to follow resume_terminal_stream, because answering with
 * a snapshot changes the core's ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal_mirror/resume.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/vt_sync.hpp"
#include "protocol/message_sizes.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::PlainMsg;
using protocol::PlainMsgKind;
using protocol::ResumeAcceptMode;
using protocol::TerminalPatchV2;

// The snapshot check is an EXPECT because an ASSERT returns without a value and would not compile
// in a function that returns a core. The snapshot has to come first: resume_at copies
// core.snapshot_id, and the tests count their patches from state_seq 0.
TerminalCore make_core(std::uint16_t cols = 20, std::uint16_t rows = 4,
                       std::uint64_t retain = 4096) {
  TerminalCore core = new_terminal_core_default_palette({"run-1", retain, {cols, rows}});
  EXPECT_TRUE(build_full_snapshot_messages(core, false));  // the renderer's start
  return core;
}

// One retained patch whose only operation is a title of `bytes` bytes.
void emit_title_patch(TerminalCore& core, std::size_t bytes) {
  // Each call moves state_seq on by one, so a test can reach a sequence number by counting calls,
  // and the title length sets the encoded size of the patch almost directly.
  emit_patch(core, {protocol::SetTitleOp{std::string(bytes, 't')}});
}

// Builds the request of a renderer that holds the core's current run and snapshot and has applied
// everything up to `seq`. A test that wants a mismatch changes a field afterwards.
protocol::ResumeV2 resume_at(const TerminalCore& core, std::uint64_t seq) {
  return {core.run_id, seq, core.snapshot_id, "legacy", 0};
}

std::vector<PlainMsgKind> kinds_of(const std::vector<PlainMsg>& messages) {
  std::vector<PlainMsgKind> kinds;
  for (const auto& m : messages) kinds.push_back(m.kind());
  return kinds;
}

// Takes a pointer to member, so one helper can make an attribute with whichever flag a test needs
// to be new to the table.
protocol::CellAttr styled(bool protocol::CellAttr::*flag) {
  protocol::CellAttr attr;
  attr.*flag = true;
  return attr;
}

// std::get throws when the message is of another kind, so a wrong answer fails the test here
// instead of being read as a patch. The reference lives only as long as the message.
const TerminalPatchV2& patch_of(const PlainMsg& m) { return std::get<TerminalPatchV2>(m.value); }

TEST(Resume, UpToDateAndOneBehind) {
  TerminalCore core = make_core();
  emit_title_patch(core, 10);
  const std::uint64_t seq = core.state_seq;
  auto none = resume_terminal_stream(core, resume_at(core, seq));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The mode is read off the answer itself: no messages means up to date, and the target is then
  // the sequence number the renderer already has.
  EXPECT_EQ(resume_accepted_for(core, *none),
            (protocol::ResumeAcceptedV2{ResumeAcceptMode::kUpToDate, seq}));

  auto one = resume_terminal_stream(core, resume_at(core, seq - 1));
  ASSERT_TRUE(one);
  ASSERT_EQ(kinds_of(*one), std::vector<PlainMsgKind>{PlainMsgKind::kTerminalPatchV2});
  // A lone patch is replayed exactly as it was retained, with nothing rewritten.
  EXPECT_EQ(patch_of((*one)[0]), core.retained_patches.back());
  EXPECT_EQ(resume_accepted_for(core, *one),
            (protocol::ResumeAcceptedV2{ResumeAcceptMode::kReplayingPatches, seq}));
  EXPECT_EQ(core.state_seq, seq);  // a replay changes nothing
}

TEST(Resume, ReplayLimits) {
  struct Case {
    const char* name;
    std::size_t patches;
    std::size_t title_bytes;
    std::size_t behind;
    bool replayed;
  };
  // The rows come in pairs on either side of a limit. 128 patches may be replayed and 129 may not,
  // though 130 are emitted; one title of 300000 bytes fits the byte limit, while two, over 600000
  // bytes together, do not.
  const Case cases[] = {
      {"128 small patches", 130, 100, 128, true},
      {"129 small patches", 130, 100, 129, false},
      {"one 300000-byte patch", 3, 300000, 1, true},
      {"two 300000-byte patches", 3, 300000, 2, false},
  };
  for (const auto& c : cases) {
    TerminalCore core = make_core();
    for (std::size_t i = 0; i < c.patches; ++i) emit_title_patch(core, c.title_bytes);
    const std::uint64_t seq = core.state_seq;
    const std::uint64_t snapshot = core.snapshot_id;
    auto answer = resume_terminal_stream(core, resume_at(core, seq - c.behind));
    ASSERT_TRUE(answer) << c.name;
    const auto accepted = resume_accepted_for(core, *answer);
    if (c.replayed) {
      EXPECT_EQ(accepted.mode, ResumeAcceptMode::kReplayingPatches) << c.name;
      // Replay starts just after the last applied patch: with 130 patches and 128 behind, the
      // renderer has applied 2, so the first message begins at 3 and the last ends at 130.
      EXPECT_EQ(patch_of(answer->front()).from_state_seq, seq - c.behind + 1) << c.name;
      EXPECT_EQ(patch_of(answer->back()).to_state_seq, seq) << c.name;
      EXPECT_EQ(core.snapshot_id, snapshot) << c.name;
    } else {
      EXPECT_EQ(accepted.mode, ResumeAcceptMode::kSendingSnapshot) << c.name;
      const auto& snap = std::get<protocol::TerminalSnapshotV2>(answer->front().value);
      // A snapshot given in place of a replay tells the renderer to drop its cache and carries a
      // new id, whereas a replay leaves the snapshot id alone.
      EXPECT_TRUE(snap.reset_app_cache) << c.name;
      EXPECT_NE(core.snapshot_id, snapshot) << c.name;
    }
    // Compared with the core's present number, not with the saved `seq`, because a snapshot sent
    // in parts numbers its patches afresh.
    EXPECT_EQ(accepted.target_state_seq, core.state_seq) << c.name;
    for (const auto& m : *answer) EXPECT_LE(protocol::plain_msg_encoded_size(m), 983040u) << c.name;
  }
}

TEST(Resume, ContiguousPatchesAreMerged) {
  TerminalCore core = make_core();
  const std::uint64_t start = core.state_seq;
  for (int i = 0; i < 3; ++i) emit_title_patch(core, 1000);
  auto answer = resume_terminal_stream(core, resume_at(core, start));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u);
  const auto& merged = patch_of(answer->front());
  EXPECT_EQ(merged.from_state_seq, start + 1);
  EXPECT_EQ(merged.to_state_seq, start + 3);
  std::vector<protocol::PatchOp> ops;
  // The merged patch must hold the operations in the order they were emitted; each retained patch
  // has exactly one, so front() takes it whole.
  for (std::size_t i = 0; i < 3; ++i) ops.push_back(core.retained_patches[i].ops.front());
  EXPECT_EQ(merged.ops, ops);
}

TEST(Resume, MergingStopsAtTheBudget) {
  // Two 600000-byte patches cannot join, yet each replays within a raised byte limit.
  TerminalCoreLimits limits;
  // Raised so that the two patches, about 1200000 bytes together, pass the replay limit; what then
  // keeps them apart is the size allowed for a single message.
  limits.replay_max_bytes = 2000000;
  TerminalCore core =
      new_terminal_core({"run-1", 4096, {20, 4}}, default_terminal_palette(), limits);
  ASSERT_TRUE(build_full_snapshot_messages(core, false));
  for (int i = 0; i < 2; ++i) emit_title_patch(core, 600000);
  auto answer = resume_terminal_stream(core, resume_at(core, 0));
  ASSERT_TRUE(answer);
  EXPECT_EQ(kinds_of(*answer), (std::vector<PlainMsgKind>{PlainMsgKind::kTerminalPatchV2,
                                                          PlainMsgKind::kTerminalPatchV2}));
}

TEST(Resume, AJoinedPatchIsCountedExactly) {
  TerminalCore core = make_core();
  for (int i = 0; i < 3; ++i) emit_title_patch(core, 1000);
  // Builds by hand the patch that merging should give: the first patch stretched to sequence 3,
  // with the other two operations appended. Its encoded size is the smallest budget that allows
  // one message.
  TerminalPatchV2 joined = core.retained_patches[0];
  joined.to_state_seq = 3;
  for (std::size_t i = 1; i < 3; ++i) joined.ops.push_back(core.retained_patches[i].ops.front());
  const std::uint64_t exact = protocol::terminal_patch_msg_encoded_size(joined);
  // At the exact size the three patches join. One byte less and the third no longer fits, so the
  // answer is 1 to 2 in one message and 3 in another, which shows the size estimate is neither
  // high nor low by a byte.
  for (const auto& [budget, messages] : {std::pair{exact, 1u}, std::pair{exact - 1, 2u}}) {
    core.limits.relay_budget = budget;
    auto answer = resume_terminal_stream(core, resume_at(core, 0));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), messages) << budget;
    if (messages == 1) {
      EXPECT_EQ(patch_of(answer->front()), joined);
    } else {
      EXPECT_EQ(patch_of(answer->front()).to_state_seq, 2u);
      EXPECT_EQ(patch_of(answer->back()).from_state_seq, 3u);
    }
    for (const auto& m : *answer) EXPECT_LE(protocol::plain_msg_encoded_size(m), budget);
  }
}

TEST(Resume, SmallReplayLimits) {
  TerminalCoreLimits limits;
  limits.replay_max_patches = 3;
  TerminalCore core =
      new_terminal_core({"run-1", 4096, {20, 4}}, default_terminal_palette(), limits);
  ASSERT_TRUE(build_full_snapshot_messages(core, false));
  for (int i = 0; i < 5; ++i) emit_title_patch(core, 10);
  // Gives the mode for a renderer `behind` patches back. On failure it returns kUpToDate, which
  // none of the checks below expect, so the failure can't pass for a success.
  const auto mode_behind = [&](std::uint64_t behind) {
    auto answer = resume_terminal_stream(core, resume_at(core, core.state_seq - behind));
    EXPECT_TRUE(answer);
    return answer ? resume_accepted_for(core, *answer).mode : ResumeAcceptMode::kUpToDate;
  };
  EXPECT_EQ(mode_behind(3), ResumeAcceptMode::kReplayingPatches);
  const std::uint64_t one_patch = core.retained_patches.encoded_size(0);
  // The patches differ only in sequence numbers 1 to 5, so the first one's size stands for the
  // others. Two fit exactly and three do not, although three are still within the patch limit. The
  // snapshot case comes last because it changes the core.
  core.limits.replay_max_bytes = 2 * one_patch;
  EXPECT_EQ(mode_behind(2), ResumeAcceptMode::kReplayingPatches);
  EXPECT_EQ(mode_behind(3), ResumeAcceptMode::kSendingSnapshot);
}

TEST(Resume, AttributeBasesNeedIncrementalMode) {
  for (const bool incremental : {true, false}) {
    TerminalCore core = make_core();
    core.incremental_attrs->store(true);
    emit_title_patch(core, 10);
    intern_attr(core.attr_table, core.attr_map, styled(&protocol::CellAttr::bold));
    emit_title_patch(core, 10);  // carries entry 1 with attrs_base_len 1
    ASSERT_TRUE(core.retained_patches.back().attrs_base_len);
    // Switched after the patches were retained, so the test is about replaying patches made under
    // the other setting. With the mode on, the patch that has an attribute base stays separate
    // from the one before it; with it off, it can't be replayed and a snapshot is sent.
    core.incremental_attrs->store(incremental);
    auto answer = resume_terminal_stream(core, resume_at(core, core.state_seq - 2));
    ASSERT_TRUE(answer);
    if (incremental) {
      EXPECT_EQ(kinds_of(*answer), (std::vector<PlainMsgKind>{PlainMsgKind::kTerminalPatchV2,
                                                              PlainMsgKind::kTerminalPatchV2}));
    } else {
      EXPECT_EQ(resume_accepted_for(core, *answer).mode, ResumeAcceptMode::kSendingSnapshot);
    }
  }
}

TEST(Resume, UnknownRunSnapshotOrFutureGivesASnapshot) {
  const auto cases = std::vector<std::pair<const char*, std::function<void(protocol::ResumeV2&)>>>{
      {"no run id", [](protocol::ResumeV2& r) { r.terminal_run_id.reset(); }},
      {"another run", [](protocol::ResumeV2& r) { r.terminal_run_id = "run-2"; }},
      {"no snapshot id", [](protocol::ResumeV2& r) { r.last_snapshot_id.reset(); }},
      {"another snapshot", [](protocol::ResumeV2& r) { *r.last_snapshot_id += 1; }},
      {"ahead of the core", [](protocol::ResumeV2& r) { r.last_applied_state_seq += 1; }},
      {"patches released", [](protocol::ResumeV2& r) { r.last_applied_state_seq = 0; }},
  };
  for (const auto& [name, change] : cases) {
    TerminalCore core = make_core();
    for (int i = 0; i < 3; ++i) emit_title_patch(core, 10);
    // Releases patch 1 and keeps 2 and 3, so a renderer at 0 lacks a patch that is gone. Left
    // unchanged, the resume below would be up to date and get an empty answer, so a snapshot can
    // come only from the change each case makes.
    apply_render_ack(core, {core.run_id, core.snapshot_id, 1});
    auto resume = resume_at(core, core.state_seq);
    change(resume);
    auto answer = resume_terminal_stream(core, resume);
    ASSERT_TRUE(answer) << name;
    ASSERT_FALSE(answer->empty()) << name;
    const auto& snap = std::get<protocol::TerminalSnapshotV2>(answer->front().value);
    EXPECT_TRUE(snap.reset_app_cache) << name;
    EXPECT_EQ(resume_accepted_for(core, *answer).target_state_seq, core.state_seq) << name;
  }
}

TEST(RenderAck, ReleasesAppliedPatchesOfTheCurrentSnapshotOnly) {
  TerminalCore core = make_core();
  for (int i = 0; i < 3; ++i) emit_title_patch(core, 10);  // seqs 1, 2, 3
  // Acks for another run or another snapshot must release nothing, even when their sequence number
  // covers the three patches.
  apply_render_ack(core, {"run-2", core.snapshot_id, 3});
  apply_render_ack(core, {core.run_id, core.snapshot_id + 1, 3});
  EXPECT_EQ(core.retained_patches.size(), 3u);
  apply_render_ack(core, {core.run_id, core.snapshot_id, 1});
  ASSERT_EQ(core.retained_patches.size(), 2u);
  EXPECT_EQ(core.retained_patches.front().from_state_seq, 2u);
  // An ack past the newest patch, 100 against 3, releases what is left and is not an error.
  apply_render_ack(core, {core.run_id, core.snapshot_id, 100});
  EXPECT_TRUE(core.retained_patches.empty());
}

TEST(RemoteResize, ClampsAndAlwaysAnswersWithASnapshot) {
  struct Case {
    std::uint16_t cols, rows;
    std::uint16_t want_cols, want_rows;
    std::size_t scrollback;
  };
  // The wanted values agree with 262144 cells divided by the columns: 300 columns give 873, which
  // caps both rows and scrollback, 200 give 1310, and 100 give 2621, which is cut to 2048. A zero
  // size becomes 1, and the unchanged 20 by 4 still gets a snapshot.
  const Case cases[] = {
      {0, 0, 1, 1, 2048},   {300, 4096, 300, 873, 873}, {4, 4096, 4, 4096, 2048},
      {20, 4, 20, 4, 2048}, {200, 10, 200, 10, 1310},   {100, 10, 100, 10, 2048},
  };
  for (const auto& c : cases) {
    TerminalCore core = make_core(20, 4);
    const std::uint64_t next_snapshot = core.next_snapshot_id;
    auto answer = apply_remote_resize(core, {9, c.cols, c.rows, "s", 0}, false);
    ASSERT_TRUE(answer);
    ASSERT_GE(answer->size(), 2u);
    // The ack comes first and repeats the request's number, so the snapshot after it can be tied
    // to that resize.
    EXPECT_EQ(std::get<protocol::ResizeAckV2>(answer->front().value).resize_seq, 9u);
    const auto& snap = std::get<protocol::TerminalSnapshotV2>((*answer)[1].value);
    EXPECT_EQ(snap.snapshot_id, next_snapshot);
    EXPECT_FALSE(snap.reset_app_cache);
    EXPECT_EQ(snap.cols, c.want_cols);
    EXPECT_EQ(snap.rows, c.want_rows);
    EXPECT_EQ(snap.screen_rows.size(), c.want_rows);
    EXPECT_EQ((base::TerminalGrid{core.cols, core.rows}),
              (base::TerminalGrid{c.want_cols, c.want_rows}));
    EXPECT_EQ(core.emulator->screen.grid.scrollback_len, c.scrollback);
  }
}

TEST(RemoteResize, ResizesBothScreensAndRefitsTheHistory) {
  TerminalCore core = make_core(20, 4);
  // Four line ends on four rows push out just the row of h's. The switch to the alternate screen
  // comes after that, so the history row belongs to the main screen while the other one is
  // showing.
  ASSERT_TRUE(feed_terminal_output(core, std::string(20, 'h') + "\r\n\r\n\r\n\r\n\x1b[?1049halt"));
  ASSERT_EQ(core.history.size(), 1u);
  auto answer = apply_remote_resize(core, {1, 10, 6, "s", 0}, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(core.emulator->screen.alternate_grid.size.cols, 10u);
  EXPECT_EQ(core.emulator->screen.grid.size.rows, 6u);
  EXPECT_TRUE(core.modes.alt_screen);
  EXPECT_EQ(core.screen_rows.size(), 6u);
  EXPECT_EQ(row_cell_count(core.history[0]), 10u);  // cut to the new width
  // Output after the resize is patched against the resized rows.
  auto fed = feed_terminal_output(core, "!");
  ASSERT_TRUE(fed);
  EXPECT_FALSE(fed->patches.empty());
}

TEST(LocalResize, SameSizeKeepsTheSnapshotANewSizeStartsOver) {
  TerminalCore core = make_core(20, 4);
  for (int i = 0; i < 2; ++i) emit_title_patch(core, 10);
  // Interned without a patch, so the table is ahead of attrs_sent when the resize runs. Even a
  // resize to the same size must bring attrs_sent level with the table.
  intern_attr(core.attr_table, core.attr_map, styled(&protocol::CellAttr::italic));
  const std::uint64_t snapshot = core.snapshot_id, next = core.next_snapshot_id,
                      seq = core.state_seq;
  resize_terminal_core(core, {20, 4});
  EXPECT_EQ(core.snapshot_id, snapshot);
  EXPECT_EQ(core.state_seq, seq);
  EXPECT_EQ(core.retained_patches.size(), 2u);
  EXPECT_EQ(core.attrs_sent, core.attr_table.size());

  // A real change of size takes the next snapshot id, counts from 0 again and drops the retained
  // patches, since those describe rows of the old width.
  resize_terminal_core(core, {30, 5});
  EXPECT_EQ(core.snapshot_id, next);
  EXPECT_EQ(core.next_snapshot_id, next + 1);
  EXPECT_TRUE(core.snapshot_issued);
  EXPECT_EQ(core.state_seq, 0u);
  EXPECT_TRUE(core.retained_patches.empty());
  EXPECT_EQ((base::TerminalGrid{core.cols, core.rows}), (base::TerminalGrid{30, 5}));
  EXPECT_EQ(core.screen_rows.size(), 5u);
}

}  // namespace
}  // namespace quillmox::terminal_mirror
