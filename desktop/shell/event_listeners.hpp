#pragma once
// The event listeners of one page document.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmox::desktop::shell {

// The event listeners of one document: each `listen` gets a new id and names the channel its
// messages go to. Thread-safe; a host clears it when a new document starts.
class EventListeners {
 public:
  struct Target {
    std::uint64_t listener_id;
    std::uint64_t channel;
  };

  std::uint64_t listen(std::string event, std::uint64_t channel);
  void unlisten(std::string_view event, std::uint64_t listener_id);
  std::vector<Target> targets(std::string_view event) const;
  bool has_listener(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;  // guarded by mutex_
  std::map<std::string, std::vector<Target>, std::less<>> by_event_;
};

}  // namespace quillmox::desktop::shell
