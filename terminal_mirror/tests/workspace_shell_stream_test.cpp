#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "terminal_mirror/resume.hpp"
#include "terminal_mirror/snapshot.hpp"
#include "terminal_mirror/workspace_shell_stream.hpp"
#include "protocol/plain_msg.hpp"

namespace quillmox::terminal_mirror {
namespace {

using protocol::TerminalStreamMessageV2;
using protocol::TerminalStreamV2;
using Action = WorkspaceShellAction;

TerminalStreamV2 on_stream(TerminalStreamMessageV2::Value message,
                           std::string id = "workspace_shell") {
  return {std::move(id), {std::move(message)}};
}

TerminalStreamMessageV2::Input input(std::string stream, std::uint64_t seq,
                                     std::string bytes = "ls\r") {
  return {std::move(stream), seq, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

Action input_action(std::string bytes = "ls\r") {
  return {Action::Input{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
}

// Every reply goes through the codec as the app would receive it.
std::vector<TerminalStreamV2> round_trip(const std::vector<TerminalStreamV2>& replies) {
  std::vector<TerminalStreamV2> decoded;
  for (const auto& reply : replies) {
    const auto bytes = protocol::encode_plain_msg(protocol::PlainMsg{reply});
    EXPECT_TRUE(bytes);
    if (!bytes) continue;
    auto back = protocol::decode_plain_msg(*bytes);
    EXPECT_TRUE(back);
    if (!back) continue;
    decoded.push_back(std::get<TerminalStreamV2>(back->value));
    EXPECT_EQ(decoded.back(), reply);
  }
  return decoded;
}

std::vector<std::string> kinds_of(const std::vector<TerminalStreamV2>& replies) {
  std::vector<std::string> kinds;
  for (const auto& r : replies) {
    EXPECT_EQ(r.stream_id, "workspace_shell");
    kinds.emplace_back(r.message.kind_name());
  }
  return kinds;
}

struct Step {
  const char* name;
  std::function<TerminalStreamV2(const WorkspaceShellTerminal&)> message;
  std::vector<Action> actions;
  std::vector<std::string> reply_kinds;
  std::string error;  // empty: success
};

void run_steps(WorkspaceShellTerminal& terminal, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    auto answer = handle_workspace_shell_stream_message(terminal, step.message(terminal));
    if (!step.error.empty()) {
      ASSERT_FALSE(answer) << step.name;
      EXPECT_EQ(answer.error().message(), step.error) << step.name;
      continue;
    }
    ASSERT_TRUE(answer) << step.name << ": " << answer.error().message();
    EXPECT_EQ(answer->actions, step.actions) << step.name;
    EXPECT_EQ(kinds_of(round_trip(answer->replies)), step.reply_kinds) << step.name;
  }
}

auto fixed(TerminalStreamV2 message) {
  return [message](const WorkspaceShellTerminal&) { return message; };
}

TEST(WorkspaceShellStream, InputSequencing) {
  WorkspaceShellTerminal terminal = new_workspace_shell_terminal(80, 24);
  EXPECT_EQ(terminal.core.run_id, "workspace_shell-run");
  EXPECT_EQ(terminal.input.reported_stream_id(), "legacy");
  const std::vector<Step> steps = {
      {"first input", fixed(on_stream(input("app-1", 1))), {input_action()}, {"input_ack"}, ""},
      {"the same again", fixed(on_stream(input("app-1", 1))), {}, {"input_ack"}, ""},
      {"a gap",
       fixed(on_stream(input("app-1", 3))),
       {},
       {},
       "workspace terminal input gap: expected 2, got 3"},
      {"the next one",
       fixed(on_stream(input("app-1", 2, "x"))),
       {input_action("x")},
       {"input_ack"},
       ""},
      {"a new stream restarts",
       fixed(on_stream(input("app-2", 1))),
       {input_action()},
       {"input_ack"},
       ""},
  };
  run_steps(terminal, steps);
  EXPECT_EQ(*terminal.input.stream_id, "app-2");
  EXPECT_EQ(terminal.input.highest_contiguous_seq, 1u);
}

TEST(WorkspaceShellStream, AcknowledgementNamesTheTrackedStream) {
  WorkspaceShellTerminal terminal = new_workspace_shell_terminal(80, 24);
  auto answer = handle_workspace_shell_stream_message(terminal, on_stream(input("app-1", 1)));
  ASSERT_TRUE(answer);
  const auto& ack = std::get<protocol::InputAckV2>(answer->replies.at(0).message.value);
  EXPECT_EQ(ack, (protocol::InputAckV2{"app-1", 1}));
}

TEST(WorkspaceShellStream, ResizeRaisesTheInputAckAndStaysUnclamped) {
  WorkspaceShellTerminal terminal = new_workspace_shell_terminal(80, 24);
  // A stream the shell has not followed yet (the phone's acknowledgements came before a new
  // shell, say): its position is the phone's.
  terminal.input.stream_id = "before";
  terminal.input.highest_contiguous_seq = 5;
  auto answer = handle_workspace_shell_stream_message(
      terminal, on_stream(protocol::ResizeEventV2{4, 0, 0, "app", 7}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(terminal.input.highest_contiguous_seq, 7u);
  EXPECT_EQ(answer->actions, (std::vector<Action>{{Action::Resize{0, 0}}}));
  EXPECT_EQ((base::TerminalGrid{terminal.core.cols, terminal.core.rows}),
            (base::TerminalGrid{1, 1}));
  const auto kinds = kinds_of(round_trip(answer->replies));
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "resize_ack");
  EXPECT_EQ(kinds[1], "snapshot");
  // The next input continues after the acknowledged 7.
  run_steps(terminal,
            {{"input 8", fixed(on_stream(input("app", 8))), {input_action()}, {"input_ack"}, ""}});
}

TEST(WorkspaceShellStream, KindsAndStreamIds) {
  WorkspaceShellTerminal terminal = new_workspace_shell_terminal(80, 24);
  ASSERT_TRUE(build_full_snapshot_messages(terminal.core, false));
  const auto resume_current = [](const WorkspaceShellTerminal& t) {
    return on_stream(
        protocol::ResumeV2{t.core.run_id, t.core.state_seq, t.core.snapshot_id, "app", 0});
  };
  const auto resume_stale = [](const WorkspaceShellTerminal& t) {
    return on_stream(
        protocol::ResumeV2{t.core.run_id, t.core.state_seq, t.core.snapshot_id + 9, "app", 0});
  };
  const auto ack = [](const WorkspaceShellTerminal& t) {
    return on_stream(protocol::RenderAckV2{t.core.run_id, t.core.snapshot_id, t.core.state_seq});
  };
  const std::string unsupported = "unsupported inbound workspace terminal message";
  const std::vector<Step> steps = {
      {"letter case",
       fixed(on_stream(protocol::ResizeAckV2{1}, "Workspace_shell")),
       {},
       {},
       "unknown terminal stream: Workspace_shell"},
      {"one more character",
       fixed(on_stream(input("app", 1), "workspace_shell_")),
       {},
       {},
       "unknown terminal stream: workspace_shell_"},
      {"resume up to date", resume_current, {}, {"resume_accepted"}, ""},
      {"resume on another snapshot", resume_stale, {}, {"resume_accepted", "snapshot"}, ""},
      {"render ack", ack, {}, {}, ""},
      {"request snapshot",
       fixed(on_stream(protocol::RequestSnapshotV2{
           std::nullopt, protocol::SnapshotRequestReason::kMemoryPressure, 7, 3})),
       {},
       {"snapshot"},
       ""},
      {"exit", fixed(on_stream(TerminalStreamMessageV2::Exit{3})), {{Action::Close{}}}, {}, ""},
      {"snapshot", fixed(on_stream(protocol::TerminalSnapshotV2{})), {}, {}, unsupported},
      {"patch", fixed(on_stream(protocol::TerminalPatchV2{})), {}, {}, unsupported},
      {"resume_accepted", fixed(on_stream(protocol::ResumeAcceptedV2{})), {}, {}, unsupported},
      {"input_ack", fixed(on_stream(protocol::InputAckV2{"app", 1})), {}, {}, unsupported},
      {"resize_ack", fixed(on_stream(protocol::ResizeAckV2{1})), {}, {}, unsupported},
      {"still usable", fixed(on_stream(input("app", 1))), {input_action()}, {"input_ack"}, ""},
  };
  run_steps(terminal, steps);
}

TEST(WorkspaceShellStream, ResumeAnswersFollowTheSharedRule) {
  WorkspaceShellTerminal terminal = new_workspace_shell_terminal(20, 4);
  ASSERT_TRUE(build_full_snapshot_messages(terminal.core, false));
  for (const auto stale : {false, true}) {
    const protocol::ResumeV2 resume{terminal.core.run_id, terminal.core.state_seq,
                                    terminal.core.snapshot_id + (stale ? 1 : 0), "app", 0};
    auto answer = handle_workspace_shell_stream_message(terminal, on_stream(resume));
    ASSERT_TRUE(answer);
    const auto& accepted =
        std::get<protocol::ResumeAcceptedV2>(answer->replies.at(0).message.value);
    EXPECT_EQ(accepted.mode, stale ? protocol::ResumeAcceptMode::kSendingSnapshot
                                   : protocol::ResumeAcceptMode::kUpToDate);
    EXPECT_EQ(accepted.target_state_seq, terminal.core.state_seq);
  }
}

TEST(WorkspaceShellStream, WrappingAndPatchMessages) {
  auto patches = append_patch_messages({protocol::PlainMsg{protocol::ResizeAckV2{2}}},
                                       {protocol::TerminalPatchV2{}, protocol::TerminalPatchV2{}});
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[1].kind(), protocol::PlainMsgKind::kTerminalPatchV2);
  auto wrapped = wrap_terminal_stream_messages(std::move(patches));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(kinds_of(*wrapped), (std::vector<std::string>{"resize_ack", "patch", "patch"}));

  auto refused = wrap_terminal_stream_messages({protocol::PlainMsg{protocol::InputAckV2{"a", 1}},
                                                protocol::PlainMsg{protocol::Heartbeat{}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported inbound workspace terminal message");
}

}  // namespace
}  // namespace quillmox::terminal_mirror
