// Convergence through the writer: an app that applies every frame it received (snapshots with
// their patches, patch runs) equals the terminal core after each resume, across output,
// LocalMode round trips, both resizes, failed sends and reconnects.
#include <gtest/gtest.h>

#include <random>

#include "terminal_mirror/tests/random_terminal_output.hpp"
#include "relay_child/tests/writer_harness.hpp"
#include "testing/reference_renderer.hpp"

namespace quillmox::relay_child::test {
namespace {

using protocol::PlainMsg;
using protocol::PlainMsgKind;

struct FakeApp {
  testing::ReferenceRenderer renderer;
  std::size_t consumed = 0;

  // Applies the frames sent since the last call, as the app's renderer would.
  void apply_new(const WriterHarness& h) {
    const auto& frames = h.record->frames;
    while (consumed < frames.size()) {
      const PlainMsg& first = frames[consumed].message;
      std::vector<PlainMsg> group;
      if (first.kind() == PlainMsgKind::kTerminalSnapshotV2) {
        group.push_back(first);
        ++consumed;
      } else if (first.kind() != PlainMsgKind::kTerminalPatchV2) {
        ++consumed;
        continue;
      }
      while (consumed < frames.size() &&
             frames[consumed].message.kind() == PlainMsgKind::kTerminalPatchV2) {
        group.push_back(frames[consumed++].message);
      }
      base::Status applied;
      if (group.front().kind() == PlainMsgKind::kTerminalSnapshotV2) {
        applied = renderer.apply_snapshot_messages(group);
      } else {
        std::vector<protocol::TerminalPatchV2> patches;
        for (const auto& m : group) patches.push_back(std::get<protocol::TerminalPatchV2>(m.value));
        applied = renderer.apply_feed_patches(patches);
      }
      ASSERT_TRUE(applied) << applied.error().full_text();
    }
  }

  protocol::ResumeV2 resume() const {
    return {renderer.run_id(), renderer.state_seq(), renderer.snapshot_id(), "legacy", 0};
  }
};

void ok(const WriterStep& step) { ASSERT_TRUE(step) << step.error().full_text(); }

struct Session {
  WriterHarness h{60, 12};
  FakeApp app;
  RecordingSink* sink = h.first_sink;
  std::mt19937 rng;

  explicit Session(unsigned seed) : rng(seed) {}

  void resume_and_check(const char* what) {
    ok(h.update(writer_update::Resume{app.resume()}));
    app.apply_new(h);
    const auto matches = app.renderer.check_matches(h.writer->state().core);
    ASSERT_TRUE(matches) << what << ": " << matches.error().full_text();
  }

  // The reader's side of a reconnect: a new sink, the transport up, not resumed, Reconnected.
  void reconnect() {
    auto fresh = h.make_sink();
    sink = fresh.get();
    h.writer->on_new_sink(std::move(fresh));
    h.link->set_transport_up_for_test(true);
    h.set_resumed(false);
    ok(h.update(writer_update::Reconnected{}));
  }

  void some_output() {
    for (unsigned i = 0, n = 1 + rng() % 5; i < n; ++i)
      ok(h.output(terminal_mirror::test::random_terminal_output(rng)));
  }
};

TEST(RelayWriterConvergence, TheAppEqualsTheCoreAfterEveryResume) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    Session s(seed);
    s.resume_and_check("first resume");
    for (int step = 0; step < 80; ++step) {
      switch (s.rng() % 7) {
        case 0:
        case 1:
          s.some_output();
          if (s.rng() % 2) ok(s.h.flush_timer());
          s.app.apply_new(s.h);
          break;
        case 2:
          s.some_output();
          s.resume_and_check("resume with pending output");
          break;
        case 3: {  // LocalMode round trip, with a local resize and output while local
          ok(s.h.update(writer_update::EnterLocalMode{}));
          s.some_output();
          const auto rows = static_cast<std::uint16_t>(8 + s.rng() % 10);
          const auto cols = static_cast<std::uint16_t>(40 + s.rng() % 40);
          ok(s.h.update(writer_update::LocalResize{base::TerminalGrid{cols, rows}}));
          s.some_output();
          ok(s.h.flush_timer());
          ok(s.h.update(writer_update::ResumeRelay{}));
          s.reconnect();
          s.resume_and_check("resume after LocalMode");
          break;
        }
        case 4: {  // the app resizes
          const auto cols = static_cast<std::uint16_t>(40 + s.rng() % 60);
          const auto rows = static_cast<std::uint16_t>(8 + s.rng() % 20);
          ok(s.h.update(writer_update::Resize{protocol::ResizeEventV2{1, cols, rows, "legacy", 0},
                                              base::TerminalGrid{cols, rows}}));
          s.app.apply_new(s.h);
          break;
        }
        case 5:  // a send fails mid-stream; the reader reconnects and the app resumes
          s.sink->fail_after(s.rng() % 2);
          s.some_output();
          ok(s.h.flush_timer());
          ok(s.h.message(PlainMsg{protocol::Heartbeat{}}));
          s.app.apply_new(s.h);
          if (!s.h.writer->state().sink) {
            s.reconnect();
            s.resume_and_check("resume after a failed send");
          }
          break;
        default: s.resume_and_check("resume"); break;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quillmox::relay_child::test
