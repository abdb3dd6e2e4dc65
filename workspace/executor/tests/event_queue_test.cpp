// Workspace events: numbered from 1 with the service's project, in order under concurrent emits,
// saturating, and dropped on a poisoned lock.
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "workspace/executor/event_queue.hpp"

namespace quillmox::workspace {
namespace {

// Events differ only in their message, so a test tells them apart by that text.
protocol::WorkspaceEvent progress(std::string message) {
  return protocol::GitProgressEvent{"op",         "summary", std::move(message),
                                    std::nullopt, false,     std::nullopt};
}

TEST(WorkspaceEvents, NumberedFromOneWithTheProjectAndDrainedOnce) {
  WorkspaceEventQueue queue("project");
  EXPECT_TRUE(queue.drain().empty());
  queue.emit_workspace_event(progress("a"));
  queue.emit_workspace_event(progress("b"));
  const std::vector<EventEnvelope> got = queue.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event_seq, 1u);
  EXPECT_EQ(got[1].event_seq, 2u);
  EXPECT_EQ(got[0].project_id, "project");
  EXPECT_EQ(std::get<protocol::GitProgressEvent>(got[1].event).message, "b");
  EXPECT_TRUE(queue.drain().empty());
}

TEST(WorkspaceEvents, EightThreadsEmitInAscendingOrderWithoutGaps) {
  WorkspaceEventQueue queue("p");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) queue.emit_workspace_event(progress("x"));
    });
  std::vector<EventEnvelope> got;
  // Drains while the emitters are still running, so the events arrive in many batches. The loop
  // ends only once all 8 × 500 = 4000 have come out, so a lost event would keep it spinning.
  while (got.size() < 4000) {
    std::vector<EventEnvelope> more = queue.drain();
    got.insert(got.end(), more.begin(), more.end());
  }
  for (std::thread& t : threads) t.join();
  // Batches were appended as drained, so index i holding number i + 1 shows that taking a number
  // and queueing the event cannot be split by another thread.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].event_seq, i + 1);
}

TEST(WorkspaceEvents, TheNumberStaysAtItsLargestValue) {
  WorkspaceEventQueue queue("p");
  // One below the maximum: the first emit reaches the maximum, and the second would wrap to 0 if
  // the counter did not stop there.
  queue.set_counter_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
  queue.emit_workspace_event(progress("a"));
  queue.emit_workspace_event(progress("b"));
  const std::vector<EventEnvelope> got = queue.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event_seq, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(got[1].event_seq, std::numeric_limits<std::uint64_t>::max());
}

TEST(WorkspaceEvents, APoisonedLockDropsTheEvent) {
  WorkspaceEventQueue counter_poisoned("p");
  counter_poisoned.poison_counter_for_test();
  counter_poisoned.emit_workspace_event(progress("dropped"));
  EXPECT_TRUE(counter_poisoned.drain().empty());

  // A fresh queue, because the poisoned counter above already drops events and would hide what the
  // queue's own lock does.
  WorkspaceEventQueue queue_poisoned("p");
  queue_poisoned.poison_queue_for_test();
  queue_poisoned.emit_workspace_event(progress("dropped"));
  EXPECT_TRUE(queue_poisoned.drain().empty());
}

}  // namespace
}  // namespace quillmox::workspace
