// The scriptable workspace service: its defaults, scripts, gates, failures and queued events.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/workspace/fake_workspace_service.hpp"

namespace quillmox::testing {
namespace {

using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceResponseKind;
using workspace::shell_event::Exit;
using workspace::shell_event::Output;
using workspace::shell_event::Started;

// Errors are compared as whole values, so code, text and flag must all match. kShellNotFound has
// to equal what the service builds with shell_not_found_error.
const WorkspaceError kNotGit{WorkspaceErrorCode::kNotGitRepository, "not a git repository", false};
const WorkspaceError kBusy{WorkspaceErrorCode::kBusy, "workspace is busy", true};
const WorkspaceError kShellNotFound{WorkspaceErrorCode::kNotFound, "shell was not found", false};

// Most tests do not care about the operation, hence the default. The project "p" differs from the
// service's own, which shows whose project an answer carries.
RequestEnvelope request(
    std::string id, protocol::WorkspaceRequest operation = protocol::workspace_op::GitStatus{}) {
  return RequestEnvelope{std::move(id), "p", 0, std::nullopt, std::move(operation)};
}

bool is_ack(const ResponseEnvelope& response) {
  // The index is tested first because std::get throws when the variant holds the error instead.
  return response.result.index() == 0 &&
         std::get<protocol::WorkspaceResponse>(response.result).kind() ==
             WorkspaceResponseKind::kAck;
}

// A workspace event envelope read from its encoded form {project_id, event_seq,
// git_status_changed}.
EventEnvelope event_envelope(std::uint64_t seq) {
  // Written by hand as MessagePack. Each map header must state the number of keys that follow it:
  // 3 outside, 2 in the event, 1 in its value. The sequence number also goes into the fingerprint,
  // so 1 gives "f1" and envelopes with different numbers differ in both places.
  std::vector<std::uint8_t> bytes;
  protocol::msgpack::Writer w(bytes);
  w.map_header(3);
  w.key("project_id");
  w.str("p");
  w.key("event_seq");
  w.uint(seq);
  w.key("event");
  w.map_header(2);
  w.key("kind");
  w.str("git_status_changed");
  w.key("value");
  w.map_header(1);
  w.key("fingerprint");
  w.str("f" + std::to_string(seq));
  protocol::msgpack::Reader r(bytes);
  auto decoded = protocol::decode_workspace_event_envelope(r);
  EXPECT_TRUE(decoded.has_value());
  // A function that returns a value cannot use ASSERT, so a failed decode is reported above and an
  // empty envelope returned.
  return decoded ? *decoded : EventEnvelope{};
}

// The fixed 80x24 size lets tests see whether an operation changed the shell.
ShellDescriptor shell(std::string id, bool exited = false) {
  return ShellDescriptor{std::move(id), "Shell 1", 80, 24, 0, exited, std::nullopt};
}

TEST(FakeWorkspaceService, AnswersAckWithTheServiceProjectAndRecordsTheCall) {
  FakeWorkspaceService service("abc");
  ResponseEnvelope response =
      service.handle_workspace_request(request("r1", protocol::workspace_op::ListDirectory{}));
  EXPECT_EQ(response.request_id, "r1");
  // Comes from the service's constructor, not from the "p" in the request.
  EXPECT_EQ(response.project_id, "abc");
  EXPECT_TRUE(is_ack(response));
  EXPECT_EQ(service.calls(), std::vector<std::string>{"request r1 list_directory"});
}

TEST(FakeWorkspaceService, ScriptsServeOneCallEachInOrderThenTheDefault) {
  FakeWorkspaceService service;
  // Two scripts for one id, with a call for another id made between them, which must not use up
  // the second.
  service.script_request("r1", FakeRequestScript{kNotGit, nullptr, false});
  service.script_request("r1", FakeRequestScript{kBusy, nullptr, false});
  EXPECT_EQ(std::get<WorkspaceError>(service.handle_workspace_request(request("r1")).result),
            kNotGit);
  EXPECT_TRUE(
      is_ack(service.handle_workspace_request(request("r2"))));  // other ids keep the default
  EXPECT_EQ(std::get<WorkspaceError>(service.handle_workspace_request(request("r1")).result),
            kBusy);
  EXPECT_TRUE(is_ack(service.handle_workspace_request(request("r1"))));
}

TEST(FakeWorkspaceService, GatesFixTheOrderInWhichRequestsFinish) {
  FakeWorkspaceService service;
  // Both gates are scripted before the threads start, so neither request can get through unheld.
  auto first_gate = service.gate_request("first");
  auto second_gate = service.gate_request("second");
  std::mutex finished_mutex;
  std::vector<std::string> finished;
  auto run = [&](const char* id) {
    // The id is captured by value because run returns, ending its parameter, while the thread
    // still needs it. The other captures are locals of the test, which joins both threads before
    // it ends normally.
    return std::thread([&, id] {
      ResponseEnvelope response = service.handle_workspace_request(request(id));
      std::lock_guard lock(finished_mutex);
      finished.push_back(response.request_id);
    });
  };
  std::thread first = run("first");
  std::thread second = run("second");
  // Waiting for both arrivals proves that the two requests are inside the service at the same
  // time, with neither blocking the other.
  ASSERT_TRUE(first_gate->wait_entered());
  ASSERT_TRUE(second_gate->wait_entered());
  // Both are held inside the service; an ungated request still passes.
  EXPECT_TRUE(is_ack(service.handle_workspace_request(request("free"))));

  // Opened in the reverse of the order in which the threads were started, so the result must come
  // from the gates and not from thread timing.
  second_gate->open();
  // After the join "second" is sure to be recorded, while "first" is still held at its gate.
  second.join();
  {
    std::lock_guard lock(finished_mutex);
    EXPECT_EQ(finished, std::vector<std::string>{"second"});
  }
  first_gate->open();
  first.join();
  // Read without the lock, since both threads have been joined.
  EXPECT_EQ(finished, (std::vector<std::string>{"second", "first"}));
}

TEST(FakeWorkspaceService, AScriptedOperationThrowsAfterItsGate) {
  FakeWorkspaceService service;
  auto gate = std::make_shared<FakeGate>();
  service.script_request("boom", FakeRequestScript{std::nullopt, gate, true});
  std::string thrown;
  std::thread worker([&] {
    // Caught inside the thread, because an exception that leaves a thread function ends the
    // program.
    try {
      service.handle_workspace_request(request("boom"));
    } catch (const std::runtime_error& error) {
      thrown = error.what();
    }
  });
  ASSERT_TRUE(gate->wait_entered());
  gate->open();
  worker.join();
  // Read after the join, so the worker has finished writing it.
  EXPECT_EQ(thrown, "scripted workspace failure");
  EXPECT_TRUE(is_ack(service.handle_workspace_request(request("boom"))));  // the script is used up
}

TEST(FakeWorkspaceService, QueuedEventsAreTakenOldestFirstOnce) {
  FakeWorkspaceService service;
  // Two outputs that differ in one byte make a change of order visible.
  service.queue_shell_event(Output{"shell-1", {'a'}});
  service.queue_shell_event(Output{"shell-1", {'b'}});
  service.queue_shell_event(Exit{"shell-1", std::nullopt});
  service.queue_workspace_event(event_envelope(1));
  service.queue_workspace_event(event_envelope(2));

  EXPECT_EQ(service.poll_shell_events(),
            (std::vector<ShellEvent>{Output{"shell-1", {'a'}}, Output{"shell-1", {'b'}},
                                     Exit{"shell-1", std::nullopt}}));
  // The first poll took everything, so a second finds nothing.
  EXPECT_TRUE(service.poll_shell_events().empty());
  const std::vector<EventEnvelope> drained = service.drain_workspace_events();
  EXPECT_EQ(drained, (std::vector<EventEnvelope>{event_envelope(1), event_envelope(2)}));
  // Shows that the two envelopes really differ, so the equality above also checks their order.
  EXPECT_NE(drained[0], drained[1]);
  EXPECT_TRUE(service.drain_workspace_events().empty());
}

TEST(FakeWorkspaceService, ListsRunningShellsAndEnsuresTheActiveOne) {
  FakeWorkspaceService service;
  // The first listed shell has exited, so the active one must be shell-8 and not simply the front
  // of the list.
  service.set_shells({shell("shell-7", true), shell("shell-8"), shell("shell-9")});
  EXPECT_EQ(service.list_shells(),
            (std::vector<ShellDescriptor>{shell("shell-8"), shell("shell-9")}));
  auto active = service.ensure_workspace_shell(100, 30);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(*active, shell("shell-8"));  // the running shell, not resized
  // Changes shell-8, the active shell, which is also the first that list_shells returns.
  ASSERT_TRUE(service.resize_active_shell(120, 40).has_value());
  EXPECT_EQ(service.list_shells().front().cols, 120);
  EXPECT_EQ(service.list_shells().front().rows, 40);
}

TEST(FakeWorkspaceService, ShellOperationsWithoutAShellAndAfterClosing) {
  FakeWorkspaceService service;
  // With no shell at all, input and resize fail, but closing succeeds because there is nothing
  // left to close.
  EXPECT_EQ(service.write_active_shell_input({'x'}).error(), kShellNotFound);
  EXPECT_EQ(service.resize_active_shell(80, 24).error(), kShellNotFound);
  EXPECT_TRUE(service.close_active_shell().has_value());

  auto started = service.ensure_workspace_shell(80, 24);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->shell_id, "shell-1");
  EXPECT_EQ(started->cols, 80);
  EXPECT_EQ(started->rows, 24);
  EXPECT_TRUE(service.write_active_shell_input({'l', 's'}).has_value());
  EXPECT_TRUE(service.close_active_shell().has_value());
  EXPECT_EQ(service.write_active_shell_input({'x'}).error(), kShellNotFound);
  // Two events in all: the first close found no shell and the refused input changed nothing, so
  // neither left an event.
  EXPECT_EQ(service.poll_shell_events(),
            (std::vector<ShellEvent>{Started{*started}, Exit{"shell-1", std::nullopt}}));
  // The closed shell is not reopened; a new one starts with the next number.
  EXPECT_EQ(service.ensure_workspace_shell(80, 24)->shell_id, "shell-2");
  EXPECT_TRUE(service.close_all_shells().has_value());
  EXPECT_TRUE(service.list_shells().empty());

  // Refused calls are listed like successful ones, and the poll appears in its place among them.
  // Reading calls() adds no line of its own.
  EXPECT_EQ(service.calls(),
            (std::vector<std::string>{"input x", "resize 80x24", "close_active", "ensure 80x24",
                                      "input ls", "close_active", "input x", "poll", "ensure 80x24",
                                      "close_all", "list"}));
}

TEST(FakeWorkspaceService, InjectedFailuresServeOneCallEach) {
  FakeWorkspaceService service;
  service.set_shells({shell("shell-1")});
  // Each operation has its own queue, so the input call below takes its failure and leaves those
  // for ensure and close_all waiting.
  service.fail_next(FakeShellOperation::kInput, kBusy);
  service.fail_next(FakeShellOperation::kEnsure, kBusy);
  service.fail_next(FakeShellOperation::kCloseAll, kBusy);
  EXPECT_EQ(service.write_active_shell_input({'a'}).error(), kBusy);
  EXPECT_TRUE(service.write_active_shell_input({'a'}).has_value());
  EXPECT_EQ(service.ensure_workspace_shell(80, 24).error(), kBusy);
  // With the failure used up, ensure finds the listed shell and does not start another.
  EXPECT_EQ(service.ensure_workspace_shell(80, 24)->shell_id, "shell-1");
  EXPECT_TRUE(service.resize_active_shell(90, 30).has_value());  // other operations are untouched
  // The failure is returned before any shell is touched, so the same call can be made again and
  // then closes the shell.
  EXPECT_EQ(service.close_all_shells().error(), kBusy);
  EXPECT_EQ(service.list_shells().size(), 1u);  // the failed close left the shell running
  EXPECT_TRUE(service.close_all_shells().has_value());
  EXPECT_TRUE(service.list_shells().empty());
}

}  // namespace
}  // namespace quillmox::testing
