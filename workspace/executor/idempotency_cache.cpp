#include "workspace/executor/idempotency_cache.hpp"

#include <utility>

namespace quillmox::workspace {

protocol::WorkspaceResult clone_workspace_result(const protocol::WorkspaceResult& result) {
  // Every payload held in the response is a value type (records, lists, byte buffers), so a copy
  // shares nothing with the original.
  return result;
}

std::optional<protocol::WorkspaceResult> IdempotencyCache::lookup(const std::string& key) {
  const std::chrono::steady_clock::time_point now = now_();
  base::Result<std::optional<protocol::WorkspaceResult>> found =
      table_.with([&](auto& table) -> std::optional<protocol::WorkspaceResult> {
        std::erase_if(table, [&](const auto& item) {
          return item.second.stored_at <= now && now - item.second.stored_at >= kIdempotencyMaxAge;
        });
        auto it = table.find(key);
        if (it == table.end()) return std::nullopt;
        return clone_workspace_result(it->second.result);
      });
  return found ? std::move(*found) : std::nullopt;
}

void IdempotencyCache::store(const std::string& key, const protocol::WorkspaceResult& result) {
  protocol::WorkspaceResult copy = clone_workspace_result(result);
  // A poisoned table or key list stores nothing: a repeated request only runs again.
  (void)table_.with([&](auto& table) {
    (void)keys_.with([&](std::deque<std::string>& keys) {
      if (!table.contains(key)) keys.push_back(key);
      table.insert_or_assign(key, Entry{now_(), std::move(copy)});
      while (keys.size() > kIdempotencyKeyLimit) {
        table.erase(keys.front());
        keys.pop_front();
      }
    });
  });
}

std::size_t IdempotencyCache::entry_count() {
  return table_.with([](auto& table) { return table.size(); }).value_or(0);
}

}  // namespace quillmox::workspace
