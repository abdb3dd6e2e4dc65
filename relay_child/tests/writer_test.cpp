// The relay writer's start, coalescing, gating, sealing, rate limit and send failures, through
// its handlers with a fake clock and a sink that opens every frame.
#include <gtest/gtest.h>

#include "secure_channel/secure_frames.hpp"
#include "protocol/workspace/file_preview.hpp"
#include "relay_child/tests/writer_harness.hpp"

namespace quillmox::relay_child::test {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using Kinds = std::vector<std::string>;
using Seqs = std::vector<std::uint64_t>;

PlainMsg heartbeat() { return PlainMsg{protocol::Heartbeat{}}; }

PlainMsg reset_snapshot() {
  protocol::TerminalSnapshotV2 snapshot;
  snapshot.reset_app_cache = true;
  return PlainMsg{snapshot};
}

void expect_running(const WriterStep& step) {
  ASSERT_TRUE(step) << step.error().full_text();
  EXPECT_EQ(*step, WriterFlow::kRunning);
}

TEST(RelayWriterStart, RunIdCoreGridAndFlags) {
  RelayWriterConfig config;
  WriterHarness h(120, 40, config);
  const terminal_mirror::TerminalCore& core = h.writer->state().core;
  // The harness's random bytes are 61, 62, 63, 64: indexes 61, 0, 1, 2.
  EXPECT_EQ(core.run_id, "z012");
  EXPECT_EQ(core.cols, 120);  // cols from the low half
  EXPECT_EQ(core.rows, 40);
  EXPECT_EQ(core.retain_limit, 4096u);
  EXPECT_EQ(core.incremental_attrs, h.link->incremental_attrs_for_core());
  EXPECT_EQ(h.writer->state().send_tokens, 2097152.0);
  EXPECT_TRUE(h.writer->state().announce_metadata);
  auto id = make_terminal_run_id([](std::span<std::uint8_t> out) -> base::Status {
    for (auto& b : out) b = 255;  // 255 mod 62 = 7
    return {};
  });
  EXPECT_EQ(*id, "7777");
}

TEST(RelayWriterSend, MetadataOpensTheFirstConnectedBatchAndAgainAfterANewSink) {
  WriterHarness h;
  expect_running(h.message(heartbeat()));
  expect_running(h.message(heartbeat()));
  EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata", "heartbeat", "heartbeat"}));
  EXPECT_EQ(h.seqs(), (Seqs{1, 2, 3}));
  const auto& meta = std::get<protocol::CliMetadata>(h.record->frames[0].message.value);
  EXPECT_EQ(meta.project_path, "/work/project");
  EXPECT_EQ(meta.project_id, "0123456789abcdef0123456789abcdef");

  h.first_sink->fail_after(0);
  expect_running(h.message(heartbeat()));
  EXPECT_EQ(h.log_texts("WARN"), (Kinds{"relay send failed: connection reset"}));
  EXPECT_FALSE(h.link->transport_up());
  EXPECT_EQ(h.reconnect_items(), 1u);
  EXPECT_EQ(h.reconnecting_notices, 1u);
  EXPECT_EQ(h.writer->state().sink, nullptr);

  h.writer->on_new_sink(h.make_sink());
  h.link->set_transport_up_for_test(true);
  h.clear();
  expect_running(h.message(heartbeat()));
  EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata", "heartbeat"}));
  EXPECT_EQ(h.seqs(), (Seqs{5, 6}));  // the failed heartbeat spent 4
  EXPECT_EQ(h.record->frame_sink, (std::vector<unsigned>{2, 2}));
}

TEST(RelayWriterSend, AFreshChannelOpensWithTheMetadataBeforeTheWriterHearsOfIt) {
  WriterHarness h;
  expect_running(h.message(heartbeat()));
  ASSERT_FALSE(h.writer->state().announce_metadata);
  // A new app session: the reader swaps in a fresh channel (and the app a fresh receiving side)
  // before its update reaches the writer, and a status is sent meanwhile.
  {
    auto channel = h.link->sending_channel().lock();
    ASSERT_TRUE(channel);
    **channel = secure_channel::SecureChannel((**channel).room_id, (**channel).keys);
  }
  h.writer->state_for_test().sink = h.make_sink();
  h.clear();
  expect_running(h.message(PlainMsg{protocol::CliStatus{}}));
  expect_running(h.message(heartbeat()));
  EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata", "cli_status", "heartbeat"}));
  EXPECT_EQ(h.seqs(), (Seqs{1, 2, 3}));
}

TEST(RelayWriterSend, NotConnectedDropsTheBatchButNotAnExit) {
  WriterHarness h;
  h.link->set_transport_up_for_test(false);
  expect_running(h.message(heartbeat()));
  expect_running(h.message(reset_snapshot()));
  EXPECT_TRUE(h.kinds().empty());
  EXPECT_TRUE(h.writer->state().reset_pending);
  EXPECT_TRUE(h.writer->state().announce_metadata);
  auto end = h.exit(3);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, WriterFlow::kFinished);
  EXPECT_EQ(h.kinds(), (Kinds{"process_exit"}));  // no metadata while not connected
}

TEST(RelayWriterSend, BeforeResumeOnlyTheAllowListPasses) {
  WriterHarness h;
  expect_running(h.message(heartbeat()));
  h.clear();
  const std::vector<std::pair<PlainMsg, bool>> table = {
      {PlainMsg{protocol::InputAckV2{"legacy", 4}}, true},
      {heartbeat(), true},
      {PlainMsg{protocol::WorkspaceResponseEnvelope{"req-1", "p", protocol::WorkspaceError{}}},
       true},
      {PlainMsg{protocol::WorkspaceEventEnvelope{"p", 1, protocol::ShellExitEvent{"s", 0}}}, true},
      {PlainMsg{protocol::CliStatus{}}, true},
      {PlainMsg{protocol::ResizeAckV2{7}}, true},
      {PlainMsg{protocol::HelloAckV2{}}, true},
      {PlainMsg{protocol::ProtocolRejectV2{}}, true},
      {PlainMsg{protocol::ResumeAcceptedV2{}}, true},
      {PlainMsg{protocol::TerminalPatchV2{}}, false},
      {PlainMsg{protocol::TerminalSnapshotV2{}}, false},
      {PlainMsg{protocol::TranscriptChunkV2{}}, false},
      {PlainMsg{protocol::TerminalStreamV2{"workspace_shell",
                                           {protocol::TerminalStreamMessageV2::Exit{}}}},
       false},
      {PlainMsg{protocol::InputEventV2{}}, false},
  };
  for (const auto& [message, passes] : table) {
    SCOPED_TRACE(std::string(message.kind_name()));
    h.clear();
    expect_running(h.message(message));
    EXPECT_EQ(h.kinds().size(), passes ? 1u : 0u);
    EXPECT_EQ(passes_before_resume(message.kind()), passes);
  }
  EXPECT_FALSE(h.writer->state().reset_pending);
  expect_running(h.message(reset_snapshot()));
  EXPECT_TRUE(h.writer->state().reset_pending);
  h.set_resumed(true);
  h.clear();
  expect_running(h.message(PlainMsg{protocol::TerminalPatchV2{}}));
  EXPECT_EQ(h.kinds(), (Kinds{"terminal_patch_v2"}));
  h.link->app_resumed_cell().poison_for_test();  // counts as not resumed
  h.clear();
  expect_running(h.message(PlainMsg{protocol::TerminalPatchV2{}}));
  EXPECT_TRUE(h.kinds().empty());
}

TEST(RelayWriterCoalescing, ThresholdAndFirstDeadline) {
  WriterHarness h;
  h.set_resumed(true);
  expect_running(h.message(heartbeat()));
  h.clear();
  const WriterInstant t0 = h.clock.now();
  expect_running(h.output(std::string(262143, 'a')));
  EXPECT_TRUE(h.kinds().empty());
  EXPECT_EQ(h.writer->state().flush_deadline, t0 + 250ms);
  expect_running(h.output("b"));
  EXPECT_FALSE(h.kinds().empty());
  EXPECT_TRUE(h.writer->state().pending_output.empty());
  EXPECT_FALSE(h.writer->state().flush_deadline);

  // Output every 50 ms keeps the first deadline.
  h.clear();
  const WriterInstant t1 = h.clock.now();
  for (int i = 0; i < 4; ++i) {
    expect_running(h.output("x"));
    h.clock.advance(50ms);
  }
  EXPECT_EQ(h.writer->state().flush_deadline, t1 + 250ms);
  EXPECT_TRUE(h.kinds().empty());
  expect_running(h.flush_timer());
  EXPECT_EQ(h.kinds(), (Kinds{"terminal_patch_v2"}));
  EXPECT_FALSE(h.writer->state().flush_deadline);
  // A flush with nothing pending sends nothing.
  h.clear();
  expect_running(h.flush_timer());
  EXPECT_TRUE(h.kinds().empty());
}

TEST(RelayWriterCoalescing, PatchDiagnosticLineWhenLabelled) {
  WriterHarness h(80, 24, {}, std::string("codex"));
  h.set_resumed(true);
  expect_running(h.output("hello\r\n"));
  expect_running(h.flush_timer());
  const auto lines = h.log_texts("INFO");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("terminal_patch_diag kind=codex bytes=7 ", 0), 0u) << lines[0];
}

TEST(RelayWriterExit, CodesAndTheEnd) {
  const std::vector<std::pair<std::uint32_t, std::optional<std::int32_t>>> table = {
      {0, 0},
      {1, 1},
      {2147483647u, 2147483647},
      {2147483648u, std::nullopt},
      {4294967295u, std::nullopt}};
  for (const auto& [code, expected] : table) {
    SCOPED_TRACE(code);
    WriterHarness h;
    h.set_resumed(true);
    expect_running(h.output("bye"));
    auto end = h.exit(code);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, WriterFlow::kFinished);
    EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata", "terminal_patch_v2", "process_exit"}));
    EXPECT_EQ(std::get<protocol::ProcessExit>(h.record->frames.back().message.value).code,
              expected);
  }
}

TEST(RelayWriterExit, WithoutASinkStillSucceeds) {
  WriterHarness h;
  h.first_sink->fail_after(0);
  expect_running(h.message(heartbeat()));
  h.link->set_transport_up_for_test(true);  // the reader reconnected, the writer has no sink yet
  auto end = h.exit(0);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, WriterFlow::kFinished);
  EXPECT_TRUE(h.kinds().empty());
}

TEST(RelayWriterSink, NewSinkInLocalModeIsDropped) {
  WriterHarness h;
  expect_running(h.message(heartbeat()));
  EXPECT_FALSE(h.writer->state().announce_metadata);
  (**h.view->mode().lock()).local_mode = true;
  h.writer->on_new_sink(h.make_sink());
  EXPECT_FALSE(h.writer->state().announce_metadata);
  EXPECT_EQ(h.writer->state().sink.get(), h.first_sink);
  (**h.view->mode().lock()).local_mode = false;
  h.writer->on_new_sink(h.make_sink());
  EXPECT_TRUE(h.writer->state().announce_metadata);
  EXPECT_NE(h.writer->state().sink.get(), h.first_sink);
}

TEST(RelayWriterSink, FailureMidBatchLeavesAGapAndOneReconnect) {
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "LocalMode" : "RemoteMode");
    WriterHarness h;
    (**h.view->mode().lock()).local_mode = local;
    expect_running(h.output("abc"));
    h.first_sink->fail_after(1);
    // cli_metadata, resume_accepted_v2 and the patches of "abc": the first goes out, the second
    // fails, the rest are sealed and dropped.
    expect_running(h.resume());
    EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata"}));
    const std::uint64_t next = (**h.link->sending_channel().lock()).next_send_seq[0];
    EXPECT_GE(next, 4u);
    EXPECT_EQ(h.reconnect_items(), local ? 0u : 1u);
    EXPECT_EQ(h.log_texts("WARN"), (Kinds{"relay send failed: connection reset"}));
    EXPECT_FALSE(h.resumed());
    EXPECT_FALSE(h.link->transport_up());
    if (local) continue;
    h.writer->on_new_sink(h.make_sink());
    h.link->set_transport_up_for_test(true);
    h.clear();
    expect_running(h.message(heartbeat()));
    EXPECT_EQ(h.seqs(), (Seqs{next, next + 1}));
    EXPECT_EQ(h.kinds(), (Kinds{"cli_metadata", "heartbeat"}));
  }
}

TEST(RelayWriterSink, AFailedResetSnapshotRearmsTheReset) {
  WriterHarness h;
  expect_running(h.message(heartbeat()));
  h.set_resumed(true);
  h.first_sink->fail_after(0);
  expect_running(h.message(reset_snapshot()));
  EXPECT_TRUE(h.writer->state().reset_pending);
  EXPECT_EQ(h.reconnect_items(), 1u);
}

TEST(RelayWriterRate, EmptyBucketSleepsForTheDeficitAndNoRefillBackwards) {
  WriterHarness h;
  expect_running(h.message(heartbeat()));
  h.clear();
  // A cli_status whose frame is exactly 1048576 bytes.
  protocol::CliStatus status;
  auto frame_size = [&](std::size_t name_length) {
    status.process_name = std::string(name_length, 'n');
    secure_channel::SecureChannel copy = **h.link->sending_channel().lock();
    return encode_secure_frame(copy, protocol::Direction::kCliToApp, PlainMsg{status}, UINT64_MAX)
        ->size();
  };
  std::size_t length = 1048576 - 200;
  for (int i = 0; i < 4 && frame_size(length) != 1048576; ++i)
    length += 1048576 - frame_size(length);
  ASSERT_EQ(frame_size(length), 1048576u);
  h.writer->state_for_test().send_tokens = 0;
  h.writer->state_for_test().last_refill = h.clock.now();
  h.clock.sleeps.clear();
  expect_running(h.run(h.writer->on_cli_status(status)));
  ASSERT_EQ(h.clock.sleeps.size(), 1u);
  EXPECT_EQ(h.clock.sleeps[0], 500ms);
  EXPECT_EQ(h.kinds(), (Kinds{"cli_status"}));
  EXPECT_EQ(h.record->frames[0].at_ms - 0, h.clock.elapsed_ms());

  // The clock going backwards refills nothing.
  h.writer->state_for_test().send_tokens = 0;
  h.writer->state_for_test().last_refill = h.clock.now();
  h.clock.set(h.clock.now() - 10s);
  h.clock.sleeps.clear();
  expect_running(h.message(heartbeat()));
  ASSERT_EQ(h.clock.sleeps.size(), 1u);
  const double heartbeat_frame = static_cast<double>(h.record->frames.back().bytes);
  EXPECT_EQ(h.clock.sleeps[0], std::chrono::ceil<std::chrono::nanoseconds>(
                                   std::chrono::duration<double>(heartbeat_frame / 2097152.0)));
  // The bucket is capped at the burst.
  h.clock.advance(1h);
  expect_running(h.message(heartbeat()));
  EXPECT_EQ(h.writer->state().send_tokens,
            2097152.0 - static_cast<double>(h.record->frames.back().bytes));
}

TEST(RelayWriterSeal, PoisonedSendingLockEndsTheWriter) {
  WriterHarness h;
  h.link->sending_channel().poison_for_test();
  auto step = h.message(heartbeat());
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().full_text(), "secure output session lock poisoned");
}

protocol::WorkspaceResponseEnvelope image_response(std::size_t bytes) {
  protocol::FilePreviewImage image{
      "big.png", "image/png", 10, 10, std::vector<std::uint8_t>(bytes, 7), false};
  return {"req-9", "proj-1",
          protocol::make_workspace_response<protocol::WorkspaceResponseKind::kFile>(image)};
}

TEST(RelayWriterSeal, OversizedMessagesNeverStopTheWriter) {
  WriterHarness h;
  expect_running(h.message(heartbeat()));  // seqs 1, 2
  h.clear();
  expect_running(h.message(PlainMsg{image_response(1048576)}));
  ASSERT_EQ(h.kinds(), (Kinds{"workspace_response"}));
  EXPECT_EQ(h.seqs(), (Seqs{3}));  // the refused attempt spent no number
  const auto& answer =
      std::get<protocol::WorkspaceResponseEnvelope>(h.record->frames[0].message.value);
  EXPECT_EQ(answer.request_id, "req-9");
  EXPECT_EQ(answer.project_id, "proj-1");
  const auto& error = std::get<protocol::WorkspaceError>(answer.result);
  EXPECT_EQ(error.code, protocol::WorkspaceErrorCode::kTooLarge);
  EXPECT_FALSE(error.retryable);
  EXPECT_EQ(error.message.rfind("workspace response exceeds relay frame limit: ", 0), 0u);
  EXPECT_NE(error.message.find(" > 1048576"), std::string::npos);
  ASSERT_EQ(h.log_texts("WARN").size(), 1u);

  // An oversized event is dropped with a WARN; a too-large replacement is dropped the same way.
  h.clear();
  protocol::ShellOutputEvent big{"s", 1, std::vector<std::uint8_t>(1048576, 1)};
  expect_running(h.message(PlainMsg{protocol::WorkspaceEventEnvelope{"p", 1, big}}));
  auto huge_id = image_response(10);
  huge_id.request_id = std::string(1048576, 'r');
  expect_running(h.message(PlainMsg{huge_id}));
  EXPECT_TRUE(h.kinds().empty());
  EXPECT_EQ(h.log_texts("WARN").size(), 3u);
  expect_running(h.message(heartbeat()));
  EXPECT_EQ(h.kinds(), (Kinds{"heartbeat"}));
  EXPECT_EQ(h.seqs(), (Seqs{4}));

  // The agent core's own screen above the limit is a counting fault.
  h.set_resumed(true);
  protocol::TerminalPatchV2 patch;
  patch.ops.push_back(protocol::SetTitleOp{std::string(1048576, 't')});
  auto step = h.message(PlainMsg{patch});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().full_text().rfind("encoded relay frame exceeds 1048576 bytes: ", 0), 0u);
}

}  // namespace
}  // namespace quillmox::relay_child::test
