#pragma once
// The workspace events that wait for the session engine, numbered per service from 1. The
// counter stays locked while its envelope is queued, so the queue is always in number order.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/poison_cell.hpp"
#include "workspace/events_pending.hpp"
#include "workspace/wire_types.hpp"

namespace quillmox::workspace {

class WorkspaceEventQueue {
 public:
  explicit WorkspaceEventQueue(std::string project_id,
                               SharedEventsPending pending = std::make_shared<EventsPending>())
      : project_id_(std::move(project_id)), pending_(std::move(pending)) {}

  // Numbers the event (saturating at 2^64 - 1), queues it and rings; a poisoned lock drops it.
  void emit_workspace_event(protocol::WorkspaceEvent event);
  // Every queued envelope, oldest first; empty when the queue's lock is poisoned.
  std::vector<EventEnvelope> drain();

  // Test hooks.
  void set_counter_for_test(std::uint64_t value);
  void poison_counter_for_test() { counter_.poison_for_test(); }
  void poison_queue_for_test() { queue_.poison_for_test(); }

 private:
  const std::string project_id_;
  const SharedEventsPending pending_;
  base::PoisonCell<std::uint64_t> counter_{0};
  base::PoisonCell<std::deque<EventEnvelope>> queue_;
};

}  // namespace quillmox::workspace
