/*
 * Turns the queue's receive into a yes or no: an item means a ring, an empty optional false.
 */
#include "platform/wake_signal.hpp"

#include <optional>

#include "platform/async_queue_tasks.hpp"

namespace quillmox::platform {

Awaitable<bool> WakeWaiter::wait() {
  Awaitable<std::optional<std::monostate>> ring = receiver_.receive();
  const std::optional<std::monostate> rung = co_await std::move(ring);
  co_return rung.has_value();
}

}  // namespace quillmox::platform
