// The workspace shell pump: shell events before workspace events, oldest first, at once and
// each time the service rings; a full queue makes it wait, a closed one ends it.
#include "relay_child/session/workspace_shell_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/tests/manual_clock.hpp"
#include "relay_child/session/workspace_shell_pump_tasks.hpp"
#include "testing/workspace/fake_workspace_service.hpp"

namespace quillmox::relay_child {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::testing::settle;
using quillmox::testing::FakeWorkspaceService;
using workspace::shell_event::Output;

Output output(std::string bytes) {
  return Output{"shell-1", std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

workspace::EventEnvelope git_progress(std::uint64_t seq) {
  return {
      "p", seq,
      protocol::GitProgressEvent{"op-1", "fetch", "Receiving objects", 50, false, std::nullopt}};
}

// What the writer received so far, as text: "shell <bytes>" or "event <seq>".
std::vector<std::string> received(OutboundQueue& queue) {
  std::vector<std::string> out;
  for (;;) {
    platform::TryReceiveResult<RelayOutbound> got = queue.receiver.try_receive();
    if (got.status != platform::ReceiveStatus::kReceived) return out;
    if (auto* shell = std::get_if<outbound::WorkspaceShell>(&*got.value)) {
      const auto& bytes = std::get<Output>(shell->event).bytes;
      out.push_back("shell " + std::string(bytes.begin(), bytes.end()));
    } else if (auto* message = std::get_if<outbound::Message>(&*got.value)) {
      const auto& event = std::get<protocol::WorkspaceEventEnvelope>(message->message.value);
      out.push_back("event " + std::to_string(event.event_seq));
    } else {
      out.push_back("other");
    }
  }
}

struct PumpFixture {
  explicit PumpFixture(std::size_t capacity = kOutboundQueueCapacity)
      : queue(OutboundQueue::bounded(capacity)) {
    platform::WakeSignal pending = platform::WakeSignal::make();
    service->notify_events([ringer = std::move(pending.ringer)]() mutable { ringer.ring(); });
    asio::co_spawn(
        io,
        run_workspace_shell_pump(WorkspaceShellPump{
            .service = service, .outbound = queue.sender, .pending = std::move(pending.waiter)}),
        [this](std::exception_ptr) { ended = true; });
  }

  std::shared_ptr<FakeWorkspaceService> service = std::make_shared<FakeWorkspaceService>();
  OutboundQueue queue;
  asio::io_context io;
  bool ended = false;
};

TEST(WorkspaceShellPump, ShellEventsGoFirstThenWorkspaceEventsAsSoonAsTheyAreQueued) {
  PumpFixture f;
  f.service->queue_workspace_event(git_progress(7));
  for (const char* bytes : {"one", "two", "three"}) f.service->queue_shell_event(output(bytes));
  settle(f.io);
  EXPECT_EQ(received(f.queue),
            (std::vector<std::string>{"shell one", "shell two", "shell three", "event 7"}));

  // The rings before the first look fold into one more look; then nothing rings, and nothing is
  // looked at.
  settle(f.io);
  EXPECT_EQ(f.service->calls().size(), 4u);
  f.service->queue_shell_event(output("four"));
  f.service->queue_workspace_event(git_progress(8));
  settle(f.io);
  EXPECT_EQ(received(f.queue), (std::vector<std::string>{"shell four", "event 8"}));
  EXPECT_FALSE(f.ended);
}

TEST(WorkspaceShellPump, AFullQueueMakesItWaitWithoutLosingEvents) {
  PumpFixture f(2);
  for (const char* bytes : {"a", "b", "c"}) f.service->queue_shell_event(output(bytes));
  f.service->queue_workspace_event(git_progress(1));
  settle(f.io);
  EXPECT_EQ(received(f.queue), (std::vector<std::string>{"shell a", "shell b"}));
  settle(f.io);  // room again: the waiting send goes on within the same tick
  EXPECT_EQ(received(f.queue), (std::vector<std::string>{"shell c", "event 1"}));
}

TEST(WorkspaceShellPump, AClosedQueueEndsItAndDropsWhatWasNotSent) {
  PumpFixture f;
  settle(f.io);
  f.queue.receiver.close();
  f.service->queue_shell_event(output("lost"));
  f.service->queue_workspace_event(git_progress(2));
  settle(f.io);
  EXPECT_TRUE(f.ended);
  // The look that found the writer gone did not go on to the workspace events.
  EXPECT_EQ(f.service->calls(), (std::vector<std::string>{"poll", "drain", "poll"}));
}

}  // namespace
}  // namespace quillmox::relay_child
