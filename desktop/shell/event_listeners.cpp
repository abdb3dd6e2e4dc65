/*
 * Keeps the listeners by event name under one mutex; a name leaves the map with its last listener,
 * so finding the key is proof enough that someone listens.
 */
#include "desktop/shell/event_listeners.hpp"

#include <algorithm>

namespace quillmox::desktop::shell {

std::uint64_t EventListeners::listen(std::string event, std::uint64_t channel) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  by_event_[std::move(event)].push_back({id, channel});
  return id;
}

void EventListeners::unlisten(std::string_view event, std::uint64_t listener_id) {
  std::lock_guard lock(mutex_);
  auto found = by_event_.find(event);
  if (found == by_event_.end()) return;
  std::erase_if(found->second, [&](const Target& t) { return t.listener_id == listener_id; });
  if (found->second.empty()) by_event_.erase(found);
}

// Returns a copy, so the caller can walk it without the lock while other threads add or remove
// listeners.
std::vector<EventListeners::Target> EventListeners::targets(std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto found = by_event_.find(event);
  return found == by_event_.end() ? std::vector<Target>{} : found->second;
}

bool EventListeners::has_listener(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return by_event_.find(event) != by_event_.end();
}

// Numbering goes on from next_id_, so a late unlisten from the old document matches no new
// listener.
void EventListeners::clear() {
  std::lock_guard lock(mutex_);
  by_event_.clear();
}

}  // namespace quillmox::desktop::shell
