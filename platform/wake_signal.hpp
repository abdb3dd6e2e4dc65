#pragma once
// A wake-up that producers (threads or tasks) ring and one task waits for, where a task would
// otherwise look at a source on a timer. Rings that come while nobody waits fold into one, so a
// waiter that looks at its source after each wait sees everything rung before: a producer rings
// after it has put what it made where the waiter looks.
#include <variant>

#include "platform/async_queue.hpp"

namespace quillmox::platform {

class WakeRinger {
 public:
  explicit WakeRinger(QueueSender<std::monostate> sender) : sender_(std::move(sender)) {}

  // Never waits; a ring already pending, or a waiter that has gone, takes nothing more.
  void ring() { (void)sender_.try_send({}); }

 private:
  QueueSender<std::monostate> sender_;
};

class WakeWaiter {
 public:
  explicit WakeWaiter(QueueReceiver<std::monostate> receiver) : receiver_(std::move(receiver)) {}

  // Suspends until a ring (at once when one is pending); false once every ringer has gone and no
  // ring is pending. Cancellable like the queue's receive.
  Awaitable<bool> wait();

 private:
  QueueReceiver<std::monostate> receiver_;
};

struct WakeSignal {
  WakeRinger ringer;
  WakeWaiter waiter;

  static WakeSignal make() {
    AsyncQueue<std::monostate> queue = AsyncQueue<std::monostate>::bounded(1);
    return {WakeRinger(std::move(queue.sender)), WakeWaiter(std::move(queue.receiver))};
  }
};

}  // namespace quillmox::platform
