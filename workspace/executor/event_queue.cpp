#include "workspace/executor/event_queue.hpp"

#include <limits>
#include <utility>

namespace quillmox::workspace {

void WorkspaceEventQueue::emit_workspace_event(protocol::WorkspaceEvent event) {
  // A poisoned counter drops the event: a number cannot be given twice.
  (void)counter_.with([&](std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
    // A poisoned queue drops the event; the number stays used, so the app never sees it.
    (void)queue_.with([&](std::deque<EventEnvelope>& queue) {
      queue.push_back(EventEnvelope{project_id_, counter, std::move(event)});
    });
  });
  pending_->ring();
}

std::vector<EventEnvelope> WorkspaceEventQueue::drain() {
  base::Result<std::vector<EventEnvelope>> taken =
      queue_.with([](std::deque<EventEnvelope>& queue) {
        std::vector<EventEnvelope> out(std::make_move_iterator(queue.begin()),
                                       std::make_move_iterator(queue.end()));
        queue.clear();
        return out;
      });
  return taken ? std::move(*taken) : std::vector<EventEnvelope>{};
}

void WorkspaceEventQueue::set_counter_for_test(std::uint64_t value) {
  // Nothing under the lock throws.
  (void)counter_.with([&](std::uint64_t& counter) { counter = value; });
}

}  // namespace quillmox::workspace
