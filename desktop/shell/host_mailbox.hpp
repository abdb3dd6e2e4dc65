#pragma once
// What other threads hand to a host's main loop (events, channel messages, replies, exits), kept
// in the order they came. The host wakes its loop when a push asks for it and then takes
// everything at once, so one wake serves any number of pushes.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace quillmox::desktop::shell {

struct QueuedEvent {
  std::string name;
  std::string payload;
};

// A message for one page channel of the document `generation`.
struct QueuedChannelMessage {
  std::uint64_t generation = 0;
  std::uint64_t channel = 0;
  std::string message;
};

struct QueuedExit {
  int code = 0;
};

template <class Item>
class HostMailbox {
 public:
  // True when the loop has to be woken: no wake is pending yet.
  bool push(Item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    return !std::exchange(wake_pending_, true);
  }

  // Everything pushed so far, in order; the next push asks for a wake again.
  std::deque<Item> take_all() {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<Item> items_;     // guarded by mutex_
  bool wake_pending_ = false;  // guarded by mutex_
};

}  // namespace quillmox::desktop::shell
