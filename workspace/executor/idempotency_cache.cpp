/*
 * Remembers answers by key so that a repeated request can be answered without running again. A
 * store copies and measures the answer, puts it in the table, then cuts from the front of the key
 * queue until count and bytes fit; a lookup first drops what has aged out. The byte total must
 * move with each entry added or removed, since the cut relies on it.
 */
#include "workspace/executor/idempotency_cache.hpp"

#include <utility>

#include "protocol/encoded_size.hpp"
#include "protocol/msgpack/writer.hpp"
#include "protocol/workspace/response.hpp"

namespace quillmox::workspace {

protocol::WorkspaceResult clone_workspace_result(const protocol::WorkspaceResult& result) {
  // Every payload held in the response is a value type (records, lists, byte buffers), so a copy
  // shares nothing with the original.
  return result;
}

namespace {

// What an answer weighs: its encoded size, counted without writing it.
std::uint64_t encoded_bytes(const protocol::WorkspaceResult& result) {
  protocol::msgpack::Writer counter = protocol::msgpack::Writer::counter();
  if (!protocol::write_workspace_result(counter, result)) return protocol::kSizeFailure;
  return counter.sink().count();
}

}  // namespace

void IdempotencyCache::Table::erase(const std::string& key) {
  const auto it = entries.find(key);
  if (it == entries.end()) return;
  bytes -= it->second.bytes;
  entries.erase(it);
}

std::optional<protocol::WorkspaceResult> IdempotencyCache::lookup(const std::string& key) {
  // Read before the lock is taken, so another thread may store an entry later than this time; such
  // an entry counts as fresh.
  const std::chrono::steady_clock::time_point now = now_();
  base::Result<std::optional<protocol::WorkspaceResult>> found =
      table_.with([&](Table& table) -> std::optional<protocol::WorkspaceResult> {
        std::erase_if(table.entries, [&](const auto& item) {
          const bool aged =
              item.second.stored_at <= now && now - item.second.stored_at >= kIdempotencyMaxAge;
          // erase_if goes past Table::erase, so the bytes are taken off here.
          if (aged) table.bytes -= item.second.bytes;
          return aged;
        });
        auto it = table.entries.find(key);
        if (it == table.entries.end()) return std::nullopt;
        return clone_workspace_result(it->second.result);
      });
  return found ? std::move(*found) : std::nullopt;
}

void IdempotencyCache::store(const std::string& key, const protocol::WorkspaceResult& result) {
  protocol::WorkspaceResult copy = clone_workspace_result(result);
  const std::uint64_t bytes = encoded_bytes(copy);
  // A poisoned table or key list stores nothing: a repeated request only runs again.
  (void)table_.with([&](Table& table) {
    (void)keys_.with([&](std::deque<std::string>& keys) {
      // Must come before the erase, after which a known key would look new and be queued twice.
      if (!table.entries.contains(key)) keys.push_back(key);
      table.erase(key);
      table.entries.emplace(key, Entry{now_(), std::move(copy), bytes});
      table.bytes += bytes;
      // With a limit of 100 and 60 bytes held, storing 70 drops the older answer; storing 120
      // drops both.
      while (!keys.empty() && (keys.size() > kIdempotencyKeyLimit || table.bytes > byte_limit_)) {
        table.erase(keys.front());
        keys.pop_front();
      }
    });
  });
}

std::size_t IdempotencyCache::entry_count() {
  return table_.with([](Table& table) { return table.entries.size(); }).value_or(0);
}

std::uint64_t IdempotencyCache::kept_bytes() {
  return table_.with([](Table& table) { return table.bytes; }).value_or(0);
}

}  // namespace quillmox::workspace
