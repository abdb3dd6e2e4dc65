// The idempotency cache on its own, with a clock the test moves: ageing, the 256-key cut, the
// byte bound, a key that comes back after ageing out, and poisoned locks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "workspace/executor/idempotency_cache.hpp"

namespace quillmox::workspace {
namespace {

using namespace std::chrono_literals;
using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;

protocol::WorkspaceResult answer(const std::string& text) {
  return WorkspaceError{WorkspaceErrorCode::kNotFound, text, false};
}
std::optional<std::string> text_of(const std::optional<protocol::WorkspaceResult>& stored) {
  if (!stored) return std::nullopt;
  return std::get<WorkspaceError>(*stored).message;
}

class Cache : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{};
  IdempotencyCache cache{[this] { return now; }};
};

TEST_F(Cache, AnEntryLivesFiveHundredNinetyNineSecondsNotSixHundred) {
  cache.store("k", answer("first"));
  now += 599s;
  EXPECT_EQ(text_of(cache.lookup("k")), "first");
  now += 1s;
  EXPECT_EQ(text_of(cache.lookup("k")), std::nullopt);
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST_F(Cache, AnEntryStoredAfterNowStays) {
  now += 1000s;
  cache.store("k", answer("later"));
  now -= 1000s;
  EXPECT_EQ(text_of(cache.lookup("k")), "later");
}

TEST_F(Cache, AStoreReplacesTheEntryAndKeepsOneQueuePlace) {
  cache.store("k", answer("one"));
  cache.store("k", answer("two"));
  EXPECT_EQ(text_of(cache.lookup("k")), "two");
  for (int i = 0; i < 255; ++i) cache.store("other-" + std::to_string(i), answer("x"));
  EXPECT_EQ(text_of(cache.lookup("k")), "two");  // 256 keys: nothing cut
}

TEST_F(Cache, The257thKeyCutsTheOldest) {
  for (int i = 0; i < 256; ++i) cache.store("key-" + std::to_string(i), answer("x"));
  EXPECT_EQ(cache.entry_count(), 256u);
  EXPECT_TRUE(cache.lookup("key-0").has_value());
  cache.store("key-256", answer("x"));
  EXPECT_EQ(cache.entry_count(), 256u);
  EXPECT_FALSE(cache.lookup("key-0").has_value());
  EXPECT_TRUE(cache.lookup("key-1").has_value());
  EXPECT_TRUE(cache.lookup("key-256").has_value());
}

TEST_F(Cache, AKeyBackAfterAgeingOutIsCutWithItsOlderQueuePlace) {
  cache.store("k", answer("old"));
  now += 600s;
  EXPECT_FALSE(cache.lookup("k").has_value());  // pruned from the table, still first in the queue
  cache.store("k", answer("new"));
  for (int i = 0; i < 254; ++i) cache.store("other-" + std::to_string(i), answer("x"));
  EXPECT_EQ(text_of(cache.lookup("k")), "new");  // 256 queue places
  cache.store("other-254", answer("x"));         // 257: the old place goes, taking the new entry
  EXPECT_FALSE(cache.lookup("k").has_value());
  EXPECT_EQ(cache.entry_count(), 255u);
}

// Answers by their encoded size: the oldest go first once the kept bytes pass the limit, whatever
// the count; a replaced answer counts only its new size; one larger than the limit is not kept.
TEST(CacheBytes, TheOldestGoOnceTheKeptBytesPassTheLimit) {
  std::chrono::steady_clock::time_point now{};
  IdempotencyCache cache([&] { return now; }, 1100);
  const auto sized = [](std::size_t length) { return answer(std::string(length, 'x')); };
  const std::uint64_t each = [&] {
    IdempotencyCache probe([&] { return now; });
    probe.store("k", sized(300));
    return probe.kept_bytes();
  }();
  EXPECT_GT(each, 300u);
  EXPECT_LT(each, 367u);  // 1100 bytes hold three of them
  for (int i = 0; i < 4; ++i) cache.store("key-" + std::to_string(i), sized(300));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.kept_bytes(), 3 * each);
  EXPECT_FALSE(cache.lookup("key-0").has_value());
  EXPECT_TRUE(cache.lookup("key-1").has_value());
  EXPECT_TRUE(cache.lookup("key-3").has_value());
  cache.store("key-3", sized(10));  // smaller now: room for a fourth, nothing more goes
  cache.store("key-4", sized(300));
  EXPECT_EQ(cache.entry_count(), 4u);
  EXPECT_TRUE(cache.lookup("key-1").has_value());
  cache.store("huge", sized(2000));
  EXPECT_FALSE(cache.lookup("huge").has_value());
  EXPECT_EQ(cache.entry_count(), 0u);  // the oldest went first, then the huge one itself
  EXPECT_EQ(cache.kept_bytes(), 0u);
  cache.store("after", sized(300));
  now += 600s;
  EXPECT_FALSE(cache.lookup("after").has_value());  // ageing gives its bytes back too
  EXPECT_EQ(cache.kept_bytes(), 0u);
}

TEST_F(Cache, PoisonedLocksDisableLookupOrStore) {
  cache.store("k", answer("kept"));
  cache.poison_keys_for_test();
  cache.store("j", answer("lost"));
  EXPECT_FALSE(cache.lookup("j").has_value());
  EXPECT_EQ(text_of(cache.lookup("k")), "kept");
  cache.poison_table_for_test();
  EXPECT_FALSE(cache.lookup("k").has_value());
}

TEST(CloneWorkspaceResult, SharesNothingWithTheOriginal) {
  constexpr auto kList =
      protocol::kWorkspacePayloadIndex<protocol::WorkspaceResponseKind::kShellList>;
  protocol::WorkspaceResult original =
      protocol::make_workspace_response<protocol::WorkspaceResponseKind::kShellList>(
          {ShellDescriptor{"shell-1", "Shell 1", 80, 24, 0, false, std::nullopt}});
  protocol::WorkspaceResult copy = clone_workspace_result(original);
  std::get<kList>(std::get<0>(original).payload)[0].shell_id = "x";
  EXPECT_EQ(std::get<kList>(std::get<0>(copy).payload)[0].shell_id, "shell-1");
}

}  // namespace
}  // namespace quillmox::workspace
