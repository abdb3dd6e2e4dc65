/*
 * Offers each listed wake-up one error-free signal without blocking; callers unlock the queue
 * first.
 */
#include "platform/async_queue.hpp"

#include "platform/async_queue_tasks.hpp"

namespace quillmox::platform::detail {

void signal_all(const WakeupList& wakeups) {
  for (const auto& wakeup : wakeups) wakeup->channel.try_send(boost::system::error_code{});
}

}  // namespace quillmox::platform::detail
