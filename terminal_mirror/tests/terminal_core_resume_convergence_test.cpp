// Resume convergence: a renderer that stopped at some state, or holds an older snapshot, equals
// the core after the ResumeAcceptedV2 and the messages that follow it, whatever the answer was.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal_mirror/resume.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/workspace_shell_stream.hpp"
#include "terminal_mirror/tests/random_terminal_output.hpp"
#include "testing/reference_renderer.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::PlainMsg;
using protocol::ResumeAcceptMode;
using testing::ReferenceRenderer;

using test::random_terminal_output;

// ASSERT_TRUE returns from this helper only, so the calling test goes on after a failure here.
void apply(ReferenceRenderer& renderer, const FeedOutput& out) {
  const auto status = renderer.apply_feed_output(out);
  ASSERT_TRUE(status) << status.error().full_text();
}

// Sends the resume as an app would and applies the answer; the renderer ends equal to the core.
void resume_and_check(TerminalCore& core, ReferenceRenderer& renderer, const char* what) {
  // The resume names the run, state and snapshot the renderer really holds, so the core has to
  // answer from that point and not from its own latest snapshot.
  const protocol::ResumeV2 resume{renderer.run_id(), renderer.state_seq(), renderer.snapshot_id(),
                                  "legacy", 0};
  // The acceptance is worked out from the answer, so the answer has to be built first.
  auto answer = resume_terminal_stream(core, resume);
  ASSERT_TRUE(answer) << what << ": " << answer.error().message;
  const protocol::ResumeAcceptedV2 accepted = resume_accepted_for(core, *answer);
  // The first message tells the two kinds of answer apart. An empty answer takes the patch branch,
  // where it means the renderer missed nothing.
  const bool snapshot =
      !answer->empty() && answer->front().kind() == protocol::PlainMsgKind::kTerminalSnapshotV2;
  if (snapshot) {
    EXPECT_EQ(accepted.mode, ResumeAcceptMode::kSendingSnapshot) << what;
    const auto status = renderer.apply_snapshot_messages(*answer);
    ASSERT_TRUE(status) << what << ": " << status.error().full_text();
  } else {
    std::vector<protocol::TerminalPatchV2> patches;
    // std::get throws on any other kind of message, so a snapshot mixed in among the patches fails
    // the test.
    for (const auto& m : *answer) patches.push_back(std::get<protocol::TerminalPatchV2>(m.value));
    EXPECT_EQ(accepted.mode,
              patches.empty() ? ResumeAcceptMode::kUpToDate : ResumeAcceptMode::kReplayingPatches)
        << what;
    const auto status = renderer.apply_feed_patches(patches);
    ASSERT_TRUE(status) << what << ": " << status.error().full_text();
  }
  // Both sides must agree on the state number, and the content is checked as well, since equal
  // numbers alone would not show a wrong screen.
  EXPECT_EQ(accepted.target_state_seq, core.state_seq) << what;
  EXPECT_EQ(renderer.state_seq(), accepted.target_state_seq) << what;
  const auto matches = renderer.check_matches(core);
  EXPECT_TRUE(matches) << what << ": " << matches.error().full_text();
}

struct Scenario {
  const char* name;
  // Goes into the core's incremental_attrs before the first snapshot is built, so it holds for the
  // whole run.
  bool incremental;
  bool acks;          // the renderer acknowledges what it applied before it stops
  bool local_resize;  // the local console changes size while the renderer is away
  bool old_snapshot;  // the renderer holds a snapshot from before a fresh one was built
};

TEST(ResumeConvergence, ARendererStoppedAnywhereCatchesUp) {
  const Scenario scenarios[] = {
      {"plain", false, false, false, false},
      {"incremental", true, false, false, false},
      {"acknowledged", false, true, false, false},
      {"incremental, acknowledged", true, true, false, false},
      {"local resize", false, false, true, false},
      {"older snapshot", true, false, false, true},
  };
  for (const auto& s : scenarios) {
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(s.name) + ", seed " + std::to_string(seed));
      // Lengths, text and acknowledgements all draw from this one generator, so the seed in the
      // trace is enough to repeat a failing round.
      std::mt19937 rng(seed);
      TerminalCore core = new_terminal_core_default_palette({"run-c", 4096, {30, 6}});
      core.incremental_attrs->store(s.incremental);
      ReferenceRenderer renderer;
      auto first = build_full_snapshot_messages(core, false);
      ASSERT_TRUE(first);
      ASSERT_TRUE(renderer.apply_snapshot_messages(*first));

      // From 0 to 59 feeds are applied, so the renderer may stop right at its first snapshot; from
      // 1 to 160 are missed, so there is always a gap to close.
      const int applied = static_cast<int>(rng() % 60);
      const int missed = 1 + static_cast<int>(rng() % 160);
      for (int i = 0; i < applied; ++i) {
        auto out = feed_terminal_output(core, random_terminal_output(rng));
        ASSERT_TRUE(out);
        apply(renderer, *out);
        // The acknowledgement comes after the apply, so it names a state the renderer has reached.
        // About one feed in three sends it, which leaves the core with acknowledgements that lag
        // behind.
        if (s.acks && rng() % 3 == 0) {
          apply_render_ack(core, {renderer.run_id(), renderer.snapshot_id(), renderer.state_seq()});
        }
      }
      // The core now has a newer snapshot than the one whose id the renderer will send in its
      // resume.
      if (s.old_snapshot) {
        ASSERT_TRUE(build_full_snapshot_messages(core, false));  // never reaches the renderer
      }
      for (int i = 0; i < missed; ++i) {
        ASSERT_TRUE(feed_terminal_output(core, random_terminal_output(rng)));
        // The size changes once, in the middle of the gap: with 160 missed feeds it follows the
        // one with i == 80, and with a single missed feed it comes after that feed. The renderer
        // is not told, so the resume answer has to bring it to the new grid.
        if (s.local_resize && i == missed / 2) resize_terminal_core(core, {40, 8});
      }
      resume_and_check(core, renderer, "after the gap");
      // Caught up, the renderer follows the next feeds and a second resume finds it current.
      for (int i = 0; i < 5; ++i) {
        // Matching once is not enough: the state left by the resume must also be a valid base for
        // ordinary feed output.
        auto out = feed_terminal_output(core, random_terminal_output(rng));
        ASSERT_TRUE(out);
        apply(renderer, *out);
      }
      resume_and_check(core, renderer, "up to date");
    }
  }
}

TEST(ResumeConvergence, TheRendererTakesMergedPatches) {
  TerminalCore core = new_terminal_core_default_palette({"run-m", 4096, {30, 6}});
  ReferenceRenderer renderer;
  auto first = build_full_snapshot_messages(core, false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(renderer.apply_snapshot_messages(*first));
  // Each feed is a state change the renderer misses. On six rows the first five line ends only
  // move the cursor down and the other 15 scroll, so the answer has to carry scrolled-off rows as
  // well as the screen.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(feed_terminal_output(core, "line " + std::to_string(i) + "\r\n"));
  auto answer = resume_terminal_stream(
      core, {renderer.run_id(), renderer.state_seq(), renderer.snapshot_id(), "l", 0});
  ASSERT_TRUE(answer);
  // Twenty missed feeds must come back as a single message; the check also guards the front()
  // below.
  ASSERT_EQ(answer->size(), 1u);
  const auto& merged = std::get<protocol::TerminalPatchV2>(answer->front().value);
  EXPECT_GT(merged.to_state_seq, merged.from_state_seq);
  ASSERT_TRUE(renderer.apply_feed_patches(std::vector{merged}));
  EXPECT_TRUE(renderer.check_matches(core));
  // Rows scrolled off during the gap must arrive once each: a lost or repeated one would make the
  // counts differ.
  EXPECT_EQ(renderer.scrollback().size(), core.history.size());
}

// The stream's replies, through the codec and out of their stream form, as the app's renderer for
// the workspace shell takes them.
std::vector<PlainMsg> unwrapped(const std::vector<protocol::TerminalStreamV2>& replies) {
  // Order is kept, and replies that are neither snapshot nor patch, such as the resume acceptance,
  // are left out because the renderer's apply calls do not take them.
  std::vector<PlainMsg> messages;
  for (const auto& reply : replies) {
    // Encoding and decoding each reply means the renderer gets only what survives the wire form.
    const auto bytes = protocol::encode_plain_msg(PlainMsg{reply});
    EXPECT_TRUE(bytes);
    auto decoded = protocol::decode_plain_msg(*bytes);
    EXPECT_TRUE(decoded);
    // This refers into the decoded reply, which lives for one pass of the loop, so the message is
    // copied out below.
    auto& message = std::get<protocol::TerminalStreamV2>(decoded->value).message.value;
    if (auto* snapshot = std::get_if<protocol::TerminalSnapshotV2>(&message))
      messages.push_back(PlainMsg{*snapshot});
    if (auto* patch = std::get_if<protocol::TerminalPatchV2>(&message))
      messages.push_back(PlainMsg{*patch});
  }
  return messages;
}

TEST(ResumeConvergence, TheShellStreamsRepliesBuildTheShellsScreen) {
  WorkspaceShellTerminal shell = new_workspace_shell_terminal(30, 6);
  ReferenceRenderer renderer;
  // Puts a message into the stream form under the shell's channel name, as the handler expects it.
  const auto stream = [](protocol::TerminalStreamMessageV2::Value v) {
    return protocol::TerminalStreamV2{"workspace_shell", {std::move(v)}};
  };
  // This snapshot gives the renderer the run id, state number and snapshot id that its resume
  // sends back later.
  auto snap = handle_workspace_shell_stream_message(
      shell, stream(protocol::RequestSnapshotV2{
                 std::nullopt, protocol::SnapshotRequestReason::kMemoryPressure, 1, 1}));
  ASSERT_TRUE(snap);
  ASSERT_TRUE(renderer.apply_snapshot_messages(unwrapped(snap->replies)));
  // Fed straight into the core with the output dropped, so the resume has something to replay.
  ASSERT_TRUE(feed_terminal_output(shell.core, "$ ls\r\nfile\r\n"));  // the renderer misses it
  auto resumed = handle_workspace_shell_stream_message(
      shell, stream(protocol::ResumeV2{renderer.run_id(), renderer.state_seq(),
                                       renderer.snapshot_id(), "app", 0}));
  ASSERT_TRUE(resumed);
  // The acceptance comes first among the replies. unwrapped() drops it below, so the std::get on
  // each remaining message finds a patch.
  EXPECT_EQ(std::get<protocol::ResumeAcceptedV2>(resumed->replies.at(0).message.value).mode,
            ResumeAcceptMode::kReplayingPatches);
  std::vector<protocol::TerminalPatchV2> patches;
  for (const auto& m : unwrapped(resumed->replies))
    patches.push_back(std::get<protocol::TerminalPatchV2>(m.value));
  ASSERT_TRUE(renderer.apply_feed_patches(patches));
  EXPECT_TRUE(renderer.check_matches(shell.core));

  // A resize through the stream is answered with a snapshot, which replaces the renderer's 30x6
  // screen.
  auto resized = handle_workspace_shell_stream_message(
      shell, stream(protocol::ResizeEventV2{3, 40, 10, "app", 0}));
  ASSERT_TRUE(resized);
  const auto after = unwrapped(resized->replies);
  ASSERT_TRUE(renderer.apply_snapshot_messages(after));
  EXPECT_TRUE(renderer.check_matches(shell.core));
  // The renderer was never given the new width directly, so 40 can only have come from the
  // snapshot.
  EXPECT_EQ(renderer.cols(), 40u);
}

}  // namespace
}  // namespace quillmox::terminal_mirror
