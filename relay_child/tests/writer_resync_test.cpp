// The writer's resync and size updates: resume, snapshot requests, the settle timer, both
// resizes with and without a PTY master, LocalMode round trips and the poisoned cells.
#include <gtest/gtest.h>

#include "relay_child/tests/writer_harness.hpp"
#include "platform/pty.hpp"
#include "testing/reference_renderer.hpp"

namespace quillmox::relay_child::test {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using protocol::ResumeAcceptMode;
using Kinds = std::vector<std::string>;

// The ASSERT keeps a failed step from being dereferenced, but it returns from this helper alone,
// so the calling test carries on after the failure.
void expect_running(const WriterStep& step) {
  ASSERT_TRUE(step) << step.error().full_text();
  EXPECT_EQ(*step, WriterFlow::kRunning);
}

// Finds the first accept recorded since the last clear(). The reference points into the recorded
// frames, so read it before the record is cleared or grows.
const protocol::ResumeAcceptedV2& accepted(const WriterHarness& h) {
  for (const auto& frame : h.record->frames) {
    if (const auto* a = std::get_if<protocol::ResumeAcceptedV2>(&frame.message.value)) return *a;
  }
  // Static, so the reference returned on failure outlives the call; the test then compares default
  // values instead of crashing.
  static const protocol::ResumeAcceptedV2 none{};
  ADD_FAILURE() << "no resume_accepted_v2";
  return none;
}

// A connected writer whose app has resumed once and seen everything.
struct Live : WriterHarness {
  // The resume in the constructor also sends the first metadata, and clear() drops those frames,
  // so index 0 in a test is the first frame the test itself caused. The recorded statuses survive
  // clear(): a test that resumes once more sees "live" twice.
  explicit Live(std::uint16_t cols = 120, std::uint16_t rows = 40,
                std::optional<std::string> label = std::nullopt)
      : WriterHarness(cols, rows, {}, std::move(label)) {
    expect_running(resume());
    clear();
  }
};

// The pending output is fed first and replayed from where the app is, like what it missed.
TEST(RelayWriterResume, PendingOutputIsReplayedAsItsPatches) {
  Live h;
  const terminal_mirror::TerminalCore& core = h.writer->state().core;
  // `core` is a reference that moves on with the writer, so the app's position is copied here,
  // before the output is fed. Built after the resume, it would name the new state and there would
  // be nothing to replay.
  const protocol::ResumeV2 from_here{core.run_id, core.state_seq, core.snapshot_id, "legacy", 0};
  expect_running(h.output("pending\r\n"));
  expect_running(h.update(writer_update::Resume{from_here}));
  ASSERT_GE(h.kinds().size(), 2u);
  EXPECT_EQ(h.kinds()[0], "resume_accepted_v2");
  // How many patches the replay takes is left open; what counts is that nothing but patches
  // follows the accept.
  for (std::size_t i = 1; i < h.kinds().size(); ++i) EXPECT_EQ(h.kinds()[i], "terminal_patch_v2");
  EXPECT_EQ(accepted(h).mode, ResumeAcceptMode::kReplayingPatches);
  // The target is the state after the pending output was fed, not the one the app named in its
  // request.
  EXPECT_EQ(accepted(h).target_state_seq, h.writer->state().core.state_seq);
  EXPECT_TRUE(h.writer->state().pending_output.empty());
  EXPECT_TRUE(h.resumed());
  EXPECT_EQ(h.statuses, (Kinds{"live", "live"}));
}

// An app that missed patches and resumes (or asks for a snapshot) while the agent is printing
// gets what it missed, not only the newest patches, which it could not apply.
TEST(RelayWriterResume, AnAppBehindGetsWhatItMissedWhileOutputIsPending) {
  Live h;
  const terminal_mirror::TerminalCore& core = h.writer->state().core;
  const protocol::ResumeV2 behind{core.run_id, core.state_seq, core.snapshot_id, "legacy", 0};
  expect_running(h.output("missed\r\n"));
  // This patch goes out and is then cleared from the record, which makes `behind` one flush older
  // than the writer's state before more output is left pending.
  expect_running(h.flush_timer());  // sent while the app was away
  h.clear();
  expect_running(h.output("pending\r\n"));
  expect_running(h.update(writer_update::Resume{behind}));
  EXPECT_EQ(accepted(h).mode, ResumeAcceptMode::kReplayingPatches);
  EXPECT_EQ(accepted(h).target_state_seq, h.writer->state().core.state_seq);
  std::vector<std::uint64_t> from;
  for (const auto& frame : h.record->frames) {
    if (const auto* p = std::get_if<protocol::TerminalPatchV2>(&frame.message.value))
      from.push_back(p->from_state_seq);
  }
  ASSERT_FALSE(from.empty());
  // Patches join on without a gap: an app that has applied state 5 can take a patch that starts at
  // 6, but not one that starts at 7. A replay of the pending output alone would fail here.
  EXPECT_EQ(from.front(), behind.last_applied_state_seq + 1) << "the replay starts where it is";

  h.clear();
  // Marks a request outstanding; whether it was the first does not matter here.
  (void)h.view->claim_snapshot_request();
  expect_running(h.output("more\r\n"));
  expect_running(h.update(writer_update::RequestSnapshot{}));
  ASSERT_FALSE(h.kinds().empty());
  // The pending output must not go out as a patch ahead of the snapshot, since an app that is
  // behind could not apply it.
  EXPECT_EQ(h.kinds()[0], "terminal_snapshot_v2");
}

TEST(RelayWriterResume, PendingResetSendsAResetSnapshot) {
  Live h;
  // Set by hand, this stands for output that was discarded unsent. A replay cannot cover such a
  // gap, so the resume has to answer with a snapshot even though output is pending.
  h.writer->state_for_test().reset_pending = true;
  expect_running(h.output("discarded\r\n"));
  expect_running(h.resume());
  EXPECT_EQ(accepted(h).mode, ResumeAcceptMode::kSendingSnapshot);
  // Frame 0 is the accept, so the snapshot is expected at 1. std::get throws if another kind of
  // message stands there.
  const auto& snapshot = std::get<protocol::TerminalSnapshotV2>(h.record->frames[1].message.value);
  EXPECT_TRUE(snapshot.reset_app_cache);
  EXPECT_FALSE(h.writer->state().reset_pending);
}

TEST(RelayWriterResume, UpToDateGetsTheAcceptAlone) {
  Live h;
  const terminal_mirror::TerminalCore& core = h.writer->state().core;
  // The app names exactly the writer's present run, state and snapshot and no output is pending,
  // so neither patches nor a snapshot follow the accept.
  expect_running(h.update(writer_update::Resume{
      protocol::ResumeV2{core.run_id, core.state_seq, core.snapshot_id, "legacy", 0}}));
  EXPECT_EQ(h.kinds(), (Kinds{"resume_accepted_v2"}));
  EXPECT_EQ(accepted(h).mode, ResumeAcceptMode::kUpToDate);
  EXPECT_EQ(accepted(h).target_state_seq, core.state_seq);
}

TEST(RelayWriterResume, PoisonedResumedFlagStillAnswers) {
  // A plain harness and not Live: nothing has been sent yet, so the metadata is still due and
  // comes before the accept.
  WriterHarness h;
  h.link->app_resumed_cell().poison_for_test();
  expect_running(h.resume());
  // Not resumed as far as the gate can tell: only the accept (and metadata) pass.
  EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata", "resume_accepted_v2"}));
  EXPECT_EQ(h.statuses, (Kinds{"live"}));
}

TEST(RelayWriterReconnected, MetadataAtOnceAndTheResetOnlyWhenResumed) {
  Live h;
  h.writer->state_for_test().reset_pending = true;
  // While the app has not resumed, the reset must stay pending. Clearing it here would lose it,
  // because the snapshot that carries it is not sent.
  h.set_resumed(false);
  expect_running(h.update(writer_update::Reconnected{}));
  EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata"}));
  EXPECT_TRUE(h.writer->state().reset_pending);
  h.set_resumed(true);
  h.clear();
  expect_running(h.update(writer_update::Reconnected{}));
  ASSERT_GE(h.kinds().size(), 2u);
  // Index 1, because each Reconnected announces the metadata again before anything else.
  EXPECT_EQ(h.kinds()[1], "terminal_snapshot_v2");
  EXPECT_TRUE(
      std::get<protocol::TerminalSnapshotV2>(h.record->frames[1].message.value).reset_app_cache);
  EXPECT_FALSE(h.writer->state().reset_pending);
  // A poisoned flag counts as not resumed.
  h.writer->state_for_test().reset_pending = true;
  h.link->app_resumed_cell().poison_for_test();
  h.clear();
  expect_running(h.update(writer_update::Reconnected{}));
  EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata"}));
  EXPECT_TRUE(h.writer->state().reset_pending);
}

TEST(RelayWriterResetSnapshot, CarriesTheWholeHistoryOldestFirst) {
  // With 5 rows the usual window is 12 x 5 = 60 lines. Of the 100 line feeds the first 4 just move
  // the cursor down and the other 96 scroll, so the history outgrows the window and a snapshot cut
  // to it would be too short.
  Live h(20, 5);
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "line " + std::to_string(i) + "\r\n";
  expect_running(h.output(lines));
  expect_running(h.flush_timer());
  ASSERT_GT(h.writer->state().core.history.size(), 60u);  // more than the 12 x rows window
  h.writer->state_for_test().reset_pending = true;
  h.clear();
  // A plain snapshot request is enough to deliver a pending reset; no resume is needed.
  expect_running(h.update(writer_update::RequestSnapshot{}));
  const auto& snapshot = std::get<protocol::TerminalSnapshotV2>(h.record->frames[0].message.value);
  EXPECT_TRUE(snapshot.reset_app_cache);
  testing::ReferenceRenderer renderer;
  std::vector<PlainMsg> sent;
  // The history may be spread over several messages, so all recorded frames go to the renderer, in
  // the order sent, and its scrollback must end up as long as the writer's history.
  for (const auto& f : h.record->frames) sent.push_back(f.message);
  ASSERT_TRUE(renderer.apply_snapshot_messages(sent));
  EXPECT_EQ(renderer.scrollback().size(), h.writer->state().core.history.size());
}

TEST(RelayWriterSnapshot, TwiceGivesTwoFullSnapshotsAndClearsTheFlag) {
  Live h(120, 40, std::string("codex"));
  for (int i = 0; i < 2; ++i) {
    // Marks a request outstanding; whether it was the first does not matter here.
    (void)h.view->claim_snapshot_request();
    // Clears the log along with the frames, which is why each round expects exactly one INFO line.
    h.clear();
    expect_running(h.update(writer_update::RequestSnapshot{}));
    ASSERT_FALSE(h.kinds().empty());
    EXPECT_EQ(h.kinds()[0], "terminal_snapshot_v2");
    EXPECT_FALSE(
        std::get<protocol::TerminalSnapshotV2>(h.record->frames[0].message.value).reset_app_cache);
    // Answering must lower the request flag, or the next claim would find a request still
    // outstanding.
    EXPECT_FALSE(h.view->snapshot_requested());
    const auto info = h.log_texts("INFO");
    ASSERT_EQ(info.size(), 1u);
    const auto& snapshot =
        std::get<protocol::TerminalSnapshotV2>(h.record->frames[0].message.value);
    // Compared as a whole, so a change to the wording or the order of the fields breaks this test.
    // The zeros follow from a session without output; the kind and the size come from the
    // constructor.
    EXPECT_EQ(info[0],
              "terminal_snapshot_diag kind=codex snapshot=" + std::to_string(snapshot.snapshot_id) +
                  " seq=" + std::to_string(snapshot.state_seq) +
                  " scrollback_window=0 screen_rows=40 core_history=0 vt_scrollback=0 frozen=false "
                  "alt=false size=120x40");
  }
}

TEST(RelayWriterTranscript, AnswersOneChunk) {
  Live h;
  // A default request on a session that has printed nothing still gets an answer.
  expect_running(h.update(writer_update::RequestTranscript{protocol::RequestTranscriptV2{}}));
  EXPECT_EQ(h.kinds(), (Kinds{"transcript_chunk_v2"}));
}

// When capture resumes after a size change at t = 0 with output every 50 ms until `output_until`.
double capture_resumes_at(std::optional<int> output_until_ms) {
  Live h;
  // ModeChanged suspends capture, and SizeChanged then arms the settle timer that ends the
  // suspension. The clock stands still between the two, so t0 is also the moment the timer was
  // armed.
  expect_running(h.update(writer_update::ModeChanged{}));
  EXPECT_TRUE(h.writer->state().core.frozen);
  const WriterInstant t0 = h.clock.now();
  expect_running(h.update(writer_update::SizeChanged{}));
  // Time moves in steps of 50 ms, so the result is a multiple of 50 and a deadline between two
  // steps is seen at the later one.
  for (int t = 0; t <= 3000; t += 50) {
    h.clock.set(t0 + std::chrono::milliseconds(t));
    // The output comes before the deadline check of the same step, so output at the very moment
    // the timer is due still counts as activity.
    if (output_until_ms && t > 0 && t <= *output_until_ms) expect_running(h.output("x"));
    // A RenderAck while the timer runs leaves capture suspended.
    expect_running(h.update(writer_update::RenderAck{protocol::RenderAckV2{}}));
    // In this sequence capture is suspended exactly as long as a deadline is set; the two must
    // change together, or capture could stay off with no timer left to resume it.
    EXPECT_EQ(h.writer->state().core.frozen, h.writer->state().settle_deadline.has_value());
    const auto deadline = h.writer->state().settle_deadline;
    // Plays the loop's part: the timer step runs once the deadline is reached. It either resumes
    // capture, and t is the answer, or sets a later deadline and the steps go on.
    if (deadline && h.clock.now() >= *deadline) {
      expect_running(h.settle_timer());
      if (!h.writer->state().core.frozen) return t;
    }
  }
  // Capture did not resume within 3 s, a value none of the expected timelines has.
  return -1;
}

TEST(RelayWriterSettle, TheThreeTimelines) {
  // Without output, capture resumes at the first deadline, 500 ms. Output that is still running
  // then puts it off: when the last comes at 700, capture resumes at 800. Output up to 2000 does
  // not hold it back that long, because the wait ends at 1500.
  EXPECT_EQ(capture_resumes_at(2000), 1500);
  EXPECT_EQ(capture_resumes_at(700), 800);
  EXPECT_EQ(capture_resumes_at(std::nullopt), 500);
}

TEST(RelayWriterSettle, EarlyTimerWaitsAndAckResumesWithoutTimer) {
  Live h;
  expect_running(h.update(writer_update::ModeChanged{}));
  expect_running(h.update(writer_update::SizeChanged{}));
  // 100 ms is well short of the 500 ms deadline, so the step has to check the clock itself and not
  // take being called as proof that the time has come.
  h.clock.advance(100ms);
  expect_running(h.settle_timer());  // too early: nothing happens
  EXPECT_TRUE(h.writer->state().settle_deadline);
  expect_running(h.update(writer_update::ModeChanged{}));  // cancels the timer
  EXPECT_FALSE(h.writer->state().settle_deadline);
  // With the timer cancelled, the ack is what resumes capture. While a deadline is set, the same
  // ack leaves it suspended.
  expect_running(h.update(writer_update::RenderAck{protocol::RenderAckV2{}}));
  EXPECT_FALSE(h.writer->state().core.frozen);
}

// The seq comes back as resize_seq in the ack, and the grid is given twice: in the app's event and
// as the grid to apply.
writer_update::Resize resize_to(std::uint16_t cols, std::uint16_t rows, std::uint64_t seq = 0) {
  return writer_update::Resize{protocol::ResizeEventV2{seq, cols, rows, "remote-mode", 0},
                               base::TerminalGrid{cols, rows}};
}

TEST(RelayWriterResize, SameGridStillAcksAndSnapshotsAndResizesThePty) {
  Live h(120, 40, std::string("claude"));
  // A real PTY, since the harness starts without a master and the resize would skip that step.
  auto pair = platform::open_pty(base::TerminalGrid{120, 40});
  ASSERT_TRUE(pair) << pair.error().full_text();
  **h.pty_master_cell->lock() = std::move(pair->master);
  expect_running(h.update(resize_to(120, 40, 0)));
  ASSERT_GE(h.kinds().size(), 2u);
  EXPECT_EQ(h.kinds()[0], "resize_ack_v2");
  // Zero is an ordinary sequence number here and is acknowledged like any other.
  EXPECT_EQ(std::get<protocol::ResizeAckV2>(h.record->frames[0].message.value).resize_seq, 0u);
  EXPECT_EQ(h.kinds()[1], "terminal_snapshot_v2");
  EXPECT_EQ(h.log_texts("INFO")[0].rfind("terminal_resize_snapshot_diag kind=claude snapshot=", 0),
            0u);
  h.clear();
  expect_running(h.update(resize_to(100, 30, 9)));
  EXPECT_EQ(std::get<protocol::ResizeAckV2>(h.record->frames[0].message.value).resize_seq, 9u);
  EXPECT_EQ(h.writer->state().core.cols, 100);
}

TEST(RelayWriterResize, PtyFaultsEndTheWriterAndNoMasterOnlySkipsThePty) {
  // `arrange` prepares the master cell before the resize. The two errors are kept apart because
  // the remote and the local resize word the same fault differently.
  struct Case {
    const char* name;
    std::function<void(PtyMasterCell&)> arrange;
    std::string remote_error;  // empty: carries on
    std::string local_error;
  };
  const std::vector<Case> cases = {
      {"poisoned", [](PtyMasterCell& cell) { cell.poison_for_test(); },
       "PTY master lock poisoned during resize", "PTY master lock poisoned during local resize"},
      {"released",
       [](PtyMasterCell& cell) {
         auto pair = platform::open_pty(base::TerminalGrid{80, 24});
         // After release() the cell still holds a master, unlike in the absent case, but resizing
         // it fails.
         pair->master.release();
         **cell.lock() = std::move(pair->master);
       },
       "failed to resize PTY", "failed to resize PTY for local mode"},
      {"absent", [](PtyMasterCell&) {}, "", ""},
  };
  // Three faults, each with a remote and a local resize, make six runs. Each has its own Live, as
  // a poisoned cell or an ended writer would spoil the next run.
  for (const Case& c : cases) {
    for (const bool local : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (local ? " local" : " remote"));
      Live h;
      c.arrange(*h.pty_master_cell);
      auto step = local ? h.update(writer_update::LocalResize{base::TerminalGrid{100, 30}})
                        : h.update(resize_to(100, 30));
      const std::string& error = local ? c.local_error : c.remote_error;
      if (error.empty()) {
        expect_running(step);
        EXPECT_EQ(h.writer->state().core.cols, 100);
        // A resize without a master still changes the screen size and logs one line, whichever
        // side asked for it.
        EXPECT_EQ(h.log_texts("INFO").size(), 1u);
      } else {
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error().message(), error);
      }
    }
  }
}

TEST(RelayWriterResize, NoMasterThenTheExitStillGoesOut) {
  Live h;
  expect_running(h.update(resize_to(100, 30, 4)));
  EXPECT_EQ(h.kinds()[0], "resize_ack_v2");
  auto end = h.exit(0);
  ASSERT_TRUE(end);
  // The resize without a master left the writer running, so the exit is what finishes it, and
  // process_exit is the last frame out.
  EXPECT_EQ(*end, WriterFlow::kFinished);
  EXPECT_EQ(h.kinds().back(), "process_exit");
}

TEST(RelayWriterResize, LocalResizeSendsNothingOfTheResize) {
  Live h;
  expect_running(h.output("abc"));
  expect_running(h.update(writer_update::LocalResize{base::TerminalGrid{90, 30}}));
  // The resize came from the local terminal, so the app gets neither an ack nor a snapshot for it,
  // unlike with a remote Resize.
  for (const auto& kind : h.kinds())
    EXPECT_EQ(kind, "terminal_patch_v2");  // only the flushed output
  EXPECT_EQ(h.writer->state().core.cols, 90);
  EXPECT_EQ(h.writer->state().core.rows, 30);
  EXPECT_EQ(h.writer->state().core.state_seq, 0u);  // a new snapshot id starts over
}

TEST(RelayWriterLocalMode, EnterWithoutASinkStillLogs) {
  Live h;
  // There is nothing to close now, yet the mode, the transport flag and the log line must change
  // just as they do with an open sink.
  h.writer->state_for_test().sink.reset();
  expect_running(h.update(writer_update::EnterLocalMode{}));
  EXPECT_EQ(h.log_texts("INFO"), (Kinds{"mode: entered LocalMode; closed relay websocket"}));
  EXPECT_FALSE(h.link->transport_up());
  EXPECT_TRUE(h.writer->state().local);
}

TEST(RelayWriterLocalMode, EnterClosesTheSinkWithinTheLimit) {
  // One sink completes its close and is counted; the other stalls, so the writer must give up
  // waiting. Both ways the sink is gone afterwards and the mode is entered.
  for (const SinkMode mode : {SinkMode::kRecord, SinkMode::kStall}) {
    Live h;
    h.first_sink->close_mode = mode;
    expect_running(h.output("pending"));
    h.clock.sleeps.clear();
    expect_running(h.update(writer_update::EnterLocalMode{}));
    EXPECT_EQ(h.record->closes, mode == SinkMode::kRecord ? 1u : 0u);
    EXPECT_EQ(h.writer->state().sink, nullptr);
    // Output still pending on entry is fed to the screen but not sent. The app therefore has a
    // gap, which the two flags below record.
    EXPECT_TRUE(h.kinds().empty());
    EXPECT_TRUE(h.writer->state().reset_pending);  // the fed output was discarded
    EXPECT_TRUE(h.writer->state().screen_changed_while_local);
    EXPECT_EQ(h.log_texts("INFO"), (Kinds{"mode: entered LocalMode; closed relay websocket"}));
  }
}

TEST(RelayWriterLocalMode, ResumeRelayWhileDownSendsNothing) {
  Live h;
  expect_running(h.update(writer_update::EnterLocalMode{}));
  expect_running(h.output("typed locally\r\n"));
  expect_running(h.flush_timer());
  EXPECT_TRUE(h.writer->state().screen_changed_while_local);
  expect_running(h.update(writer_update::ResumeRelay{}));
  EXPECT_TRUE(h.kinds().empty());
  // The flag is cleared although nothing could be sent, because leaving LocalMode ends what it
  // tracks.
  EXPECT_FALSE(h.writer->state().screen_changed_while_local);
  EXPECT_FALSE(h.writer->state().local);
}

TEST(RelayWriterLocalMode, ResumeRelayWhileUpSendsAResetSnapshot) {
  Live h;
  h.writer->state_for_test().sink.reset();
  expect_running(h.update(writer_update::EnterLocalMode{}));
  expect_running(h.output("typed locally\r\n"));
  expect_running(h.flush_timer());
  // The reader reconnected meanwhile and the app resumed.
  h.writer->on_new_sink(h.make_sink());
  // Entering LocalMode took the flag down; while it is down frames are dropped, so a new sink
  // alone would not be enough.
  h.link->set_transport_up_for_test(true);
  h.set_resumed(true);
  // A new sink makes the metadata due first. Turning that off leaves the snapshot as frame 0,
  // which the checks below rely on.
  h.writer->state_for_test().announce_metadata = false;
  expect_running(h.update(writer_update::ResumeRelay{}));
  ASSERT_FALSE(h.kinds().empty());
  EXPECT_EQ(h.kinds()[0], "terminal_snapshot_v2");
  // The app saw nothing of the local output, so its cached screen has to be replaced and not
  // patched.
  EXPECT_TRUE(
      std::get<protocol::TerminalSnapshotV2>(h.record->frames[0].message.value).reset_app_cache);
}

}  // namespace
}  // namespace quillmox::relay_child::test
