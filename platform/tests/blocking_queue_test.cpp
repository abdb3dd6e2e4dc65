// The thread queue: bounds, refusals and the ends of either side.
#include "platform/blocking_queue.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quillmox::platform {
namespace {

TEST(BlockingQueue, BoundedQueueRefusesWhenFullAndReportsDisconnection) {
  auto [sender, receiver] = make_blocking_queue<int>(64);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(sender.try_send(i), BlockingSendOutcome::kSent);
  EXPECT_EQ(sender.try_send(64), BlockingSendOutcome::kFull);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(receiver.try_receive(), i);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  { BlockingQueueSender<int> copy(sender); }
  std::optional<int> out;
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now(), out),
            BlockingReceiveStatus::kTimedOut);
  auto [lonely_sender, gone] = make_blocking_queue<int>();
  { auto dropped = std::move(gone); }
  EXPECT_EQ(lonely_sender.try_send(1), BlockingSendOutcome::kDisconnected);
}

TEST(BlockingQueue, ReceiverSeesTheEndOnceEverySenderIsGone) {
  auto [sender, receiver] = make_blocking_queue<int>();
  sender.try_send(7);
  { auto last = std::move(sender); }
  EXPECT_EQ(receiver.receive(), 7);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(BlockingQueue, NotifiesAfterEachValueSentOnceItIsThereAndWhenTheLastSenderGoes) {
  auto [sender, receiver] = make_blocking_queue<int>(1);
  std::vector<std::optional<int>> seen;  // what the receiver finds when notified
  ASSERT_EQ(sender.try_send(1), BlockingSendOutcome::kSent);  // before the hook: no call
  receiver.notify_on_value(
      [&receiver = receiver, &seen] { seen.push_back(receiver.try_receive()); });
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(sender.try_send(2), BlockingSendOutcome::kFull);  // refused: no call
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(receiver.try_receive(), 1);
  ASSERT_EQ(sender.try_send(3), BlockingSendOutcome::kSent);
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{3}));
  // The last sender's going is told too, so a waiter learns the queue has ended; a copy's is not.
  { BlockingQueueSender<int> copy(sender); }
  EXPECT_EQ(seen.size(), 1u);
  { BlockingQueueSender<int> last = std::move(sender); }
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{3, std::nullopt}));
}

}  // namespace
}  // namespace quillmox::platform
