#pragma once
// Answers kept under the request's idempotency key for 600 s, at most 256 of them and at most
// 32 MiB of them by their encoded size: a repeated request gets a deep copy of the stored answer
// instead of running again. Lookup and store are separate steps, so two requests with one key at
// the same time both run.
//
// Lock order: table, then key queue; neither is held while an operation runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/poison_cell.hpp"
#include "workspace/wire_types.hpp"

namespace quillmox::workspace {

inline constexpr std::chrono::seconds kIdempotencyMaxAge{600};
inline constexpr std::size_t kIdempotencyKeyLimit = 256;
// Kept answers by their encoded size: 256 previews of 1 MiB images would hold 256 MiB for ten
// minutes.
inline constexpr std::uint64_t kIdempotencyByteLimit = std::uint64_t{32} << 20;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class IdempotencyCache {
 public:
  explicit IdempotencyCache(MonotonicClock now, std::uint64_t byte_limit = kIdempotencyByteLimit)
      : now_(std::move(now)), byte_limit_(byte_limit) {}

  // Drops every entry of age 600 s or more, then a copy of the key's answer; none when there is
  // none or the table's lock is poisoned.
  std::optional<protocol::WorkspaceResult> lookup(const std::string& key);
  // Stores a copy under the key (a key new to the table joins the back of the key queue), then
  // cuts the queue's front, with its entries, while it holds more than 256 keys or the entries
  // more than the byte limit; an answer larger than the limit is not kept at all.
  void store(const std::string& key, const protocol::WorkspaceResult& result);

  std::size_t entry_count();
  std::uint64_t kept_bytes();
  void poison_table_for_test() { table_.poison_for_test(); }
  void poison_keys_for_test() { keys_.poison_for_test(); }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored_at;
    protocol::WorkspaceResult result;
    std::uint64_t bytes = 0;
  };
  struct Table {
    std::unordered_map<std::string, Entry> entries;
    std::uint64_t bytes = 0;  // of every entry held
    void erase(const std::string& key);
  };
  MonotonicClock now_;
  const std::uint64_t byte_limit_;
  base::PoisonCell<Table> table_;
  base::PoisonCell<std::deque<std::string>> keys_;
};

// An independent copy of an answer of any kind (the payloads are values).
protocol::WorkspaceResult clone_workspace_result(const protocol::WorkspaceResult& result);

}  // namespace quillmox::workspace
