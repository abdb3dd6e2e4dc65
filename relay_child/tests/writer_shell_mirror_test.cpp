// The workspace shell inside the writer: shell events to the desktop and the app's stream, the
// app's stream messages and the desktop's commands to the shell, and every fault of them
// logged and dropped with the writer still answering.
#include <gtest/gtest.h>

#include "relay_child/tests/writer_harness.hpp"

namespace quillmox::relay_child::test {
namespace {

using protocol::PlainMsg;
using protocol::TerminalStreamMessageV2;
using protocol::TerminalStreamV2;
using Kinds = std::vector<std::string>;
namespace shell_event = workspace::shell_event;

void expect_running(const WriterStep& step) {
  ASSERT_TRUE(step) << step.error().full_text();
  EXPECT_EQ(*step, WriterFlow::kRunning);
}

protocol::ShellDescriptor shell(std::string id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  protocol::ShellDescriptor d;
  d.shell_id = std::move(id);
  d.cols = cols;
  d.rows = rows;
  return d;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The kinds of the stream messages sent, "-" for a frame that is not one.
Kinds stream_kinds(const WriterHarness& h) {
  Kinds out;
  for (const auto& f : h.record->frames) {
    const auto* s = std::get_if<TerminalStreamV2>(&f.message.value);
    out.push_back(s ? std::string(s->message.kind_name()) : "-");
    if (s) {
      EXPECT_EQ(s->stream_id, "workspace_shell");
    }
  }
  return out;
}

struct ShellHarness : WriterHarness {
  ShellHarness() {
    set_resumed(true);
    expect_running(message(PlainMsg{protocol::Heartbeat{}}));
    clear();
  }
  WriterStep event(workspace::ShellEvent e) {
    return run(writer->on_outbound(outbound::WorkspaceShell{std::move(e)}));
  }
  WriterStep app(TerminalStreamMessageV2::Value m, std::string stream = "workspace_shell") {
    return update(writer_update::TerminalStream{
        TerminalStreamV2{std::move(stream), TerminalStreamMessageV2{std::move(m)}}});
  }
  WriterStep desktop(gui_bridge::GuiWorkspaceTerminalCommand c) {
    return update(writer_update::DesktopCommand{c});
  }
  const ShellStream& stream() const { return writer->state().shell_stream; }
};

TEST(RelayWriterShell, EventsReachTheDesktopAndTheMirroredStream) {
  ShellHarness h;
  expect_running(h.event(shell_event::Started{shell("shell-1")}));
  EXPECT_EQ(stream_kinds(h), (Kinds{"snapshot"}));
  EXPECT_EQ(h.stream().shell_id, "shell-1");
  EXPECT_EQ(h.stream().terminal->core.run_id, "workspace_shell-run");
  h.clear();
  expect_running(h.event(shell_event::Output{"shell-1", bytes("ls\r\n")}));
  EXPECT_EQ(stream_kinds(h), (Kinds{"patch"}));
  h.clear();
  expect_running(h.event(shell_event::Output{"shell-2", bytes("other")}));  // desktop only
  expect_running(h.event(shell_event::Exit{"shell-2", 1}));
  EXPECT_TRUE(h.kinds().empty());
  expect_running(h.event(shell_event::Exit{"shell-1", 3}));
  EXPECT_EQ(stream_kinds(h), (Kinds{"exit"}));
  EXPECT_EQ(std::get<TerminalStreamMessageV2::Exit>(
                std::get<TerminalStreamV2>(h.record->frames[0].message.value).message.value)
                .code,
            3);
  EXPECT_FALSE(h.stream().terminal);
  using namespace gui_bridge;
  EXPECT_EQ(h.desktop_events,
            (std::vector<GuiWorkspaceTerminalEvent>{
                TerminalStarted{"shell-1"}, TerminalOutput{"shell-1", bytes("ls\r\n")},
                TerminalOutput{"shell-2", bytes("other")}, TerminalExit{"shell-2", 1},
                TerminalExit{"shell-1", 3}}));
}

TEST(RelayWriterShell, StreamsOffStillFeedTheDesktopAndTheModel) {
  ShellHarness h;
  h.link->set_hello_features(false, false);
  expect_running(h.event(shell_event::Started{shell("shell-1")}));
  const std::uint64_t seq = h.stream().terminal->core.state_seq;
  expect_running(h.event(shell_event::Output{"shell-1", bytes("hello")}));
  EXPECT_TRUE(h.kinds().empty());
  EXPECT_GT(h.stream().terminal->core.state_seq, seq);
  EXPECT_EQ(h.desktop_events.size(), 2u);
  expect_running(h.app(protocol::RequestSnapshotV2{}));  // dropped while streams are off
  EXPECT_TRUE(h.kinds().empty());
}

TEST(RelayWriterShell, TheAppSpeaksFirstAndTheFirstListedShellIsAdopted) {
  ShellHarness h;
  expect_running(h.app(protocol::RequestSnapshotV2{}));  // no shell: dropped silently
  EXPECT_TRUE(h.kinds().empty());
  EXPECT_TRUE(h.logs.empty());
  h.service->set_shells({shell("shell-7", 100, 30), shell("shell-8")});
  expect_running(h.app(protocol::RequestSnapshotV2{}));
  EXPECT_EQ(h.stream().shell_id, "shell-7");
  EXPECT_EQ(h.stream().terminal->core.cols, 100);
  // Only the answer: the adoption's start snapshot is not sent.
  EXPECT_EQ(stream_kinds(h), (Kinds{"snapshot"}));
}

TEST(RelayWriterShell, StreamInputAndResizeReachTheActiveShell) {
  ShellHarness h;
  h.service->set_shells({shell("shell-1")});
  expect_running(h.event(shell_event::Started{shell("shell-1")}));
  h.clear();
  expect_running(h.app(TerminalStreamMessageV2::Input{"phone", 1, bytes("pwd\r")}));
  expect_running(h.app(protocol::ResizeEventV2{1, 90, 20, "phone", 1}));
  const auto calls = h.service->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "input pwd\r"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "resize 90x20"), calls.end());
  const Kinds kinds = stream_kinds(h);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "input_ack"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "resize_ack"), kinds.end());
}

TEST(RelayWriterShell, DesktopCommands) {
  ShellHarness h;
  expect_running(h.desktop(gui_bridge::TerminalAttach{}));
  expect_running(h.desktop(gui_bridge::TerminalAttach{}));
  expect_running(h.desktop(gui_bridge::TerminalDetach{}));
  expect_running(h.desktop(gui_bridge::TerminalResize{100, 50}));
  expect_running(h.desktop(gui_bridge::TerminalInput{bytes("x")}));
  expect_running(h.desktop(gui_bridge::TerminalClose{}));
  const auto calls = h.service->calls();
  EXPECT_EQ(calls.back(), "close_active");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ensure 80x24"), 2);
  EXPECT_TRUE(h.kinds().empty());
  EXPECT_TRUE(h.log_texts("WARN").empty());
}

TEST(RelayWriterShell, FaultsAreLoggedAndTheNextMessageIsAnswered) {
  struct Case {
    const char* name;
    std::function<WriterStep(ShellHarness&)> fault;
    std::string warn_start;
  };
  const std::vector<Case> cases = {
      {"unknown stream",
       [](ShellHarness& h) { return h.app(protocol::RequestSnapshotV2{}, "other"); },
       "workspace shell stream dropped a message: "},
      {"input gap",
       [](ShellHarness& h) {
         return h.app(TerminalStreamMessageV2::Input{"phone", 5, bytes("x")});
       },
       "workspace shell stream dropped a message: "},
      {"failing action",
       [](ShellHarness& h) {
         h.service->fail_next(testing::FakeShellOperation::kInput,
                              protocol::WorkspaceError{protocol::WorkspaceErrorCode::kBusy,
                                                       "workspace is busy", true});
         return h.app(TerminalStreamMessageV2::Input{"phone", 1, bytes("x")});
       },
       "workspace shell action failed: workspace is busy"},
      {"desktop input without a shell",
       [](ShellHarness& h) {
         h.service->set_shells({});
         return h.desktop(gui_bridge::TerminalInput{bytes("x")});
       },
       "desktop workspace terminal command failed: shell was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellHarness h;
    h.service->set_shells({shell("shell-1")});
    expect_running(h.event(shell_event::Started{shell("shell-1")}));
    h.clear();
    expect_running(c.fault(h));
    EXPECT_TRUE(h.kinds().empty());
    const auto warns = h.log_texts("WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind(c.warn_start, 0), 0u) << warns[0];
    expect_running(h.app(protocol::RequestSnapshotV2{}));
    EXPECT_EQ(stream_kinds(h), (Kinds{"snapshot"}));
  }
}

TEST(RelayWriterShell, StartReplacesTheModelOnlyOnSuccess) {
  ShellStream stream;
  auto first = apply_workspace_shell_event(stream, shell_event::Started{shell("a")});
  ASSERT_TRUE(first);
  auto second = apply_workspace_shell_event(stream, shell_event::Started{shell("b", 100, 40)});
  ASSERT_TRUE(second);
  EXPECT_EQ(stream.shell_id, "b");
  EXPECT_EQ(stream.terminal->core.cols, 100);
  auto old_exit = apply_workspace_shell_event(stream, shell_event::Exit{"a", 0});
  ASSERT_TRUE(old_exit);
  EXPECT_TRUE(old_exit->empty());
  EXPECT_TRUE(stream.terminal);
}

}  // namespace
}  // namespace quillmox::relay_child::test
