#pragma once
// How the service tells the session engine that an event waits for poll_shell_events or
// drain_workspace_events, so the engine takes events as they come instead of looking on a timer.
// Rung on the thread that queued the event, once it is there; shared by the service's parts.
#include <functional>
#include <memory>
#include <utility>

#include "base/poison_cell.hpp"

namespace quillmox::workspace {

class EventsPending {
 public:
  // From now on `ring` is called after each event queued; an empty one calls nothing.
  void notify(std::function<void()> ring) {
    // Nothing under the lock throws.
    (void)ring_.with([&](std::function<void()>& current) { current = std::move(ring); });
  }
  void ring() {
    // A poisoned cell rings nobody; the events still wait for the next look.
    base::Result<std::function<void()>> ring =
        ring_.with([](const std::function<void()>& current) { return current; });
    if (ring && *ring) (*ring)();
  }

 private:
  base::PoisonCell<std::function<void()>> ring_;
};

using SharedEventsPending = std::shared_ptr<EventsPending>;

}  // namespace quillmox::workspace
