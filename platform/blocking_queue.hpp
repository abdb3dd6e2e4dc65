#pragma once
// First-in first-out queues between plain threads (the bridge threads and the session engine):
// many senders, one receiver, optionally bounded. Sending never waits: a full queue refuses the
// value. A receiver learns when every sender is gone, and senders when the receiver is gone. For
// tasks on the runtime, async_queue.hpp is the awaitable counterpart.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmox::platform {

enum class BlockingSendOutcome { kSent, kFull, kDisconnected };
enum class BlockingReceiveStatus { kValue, kTimedOut, kDisconnected };

namespace detail {

template <class T>
struct BlockingQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> on_value;  // BlockingQueueReceiver::notify_on_value
};

}  // namespace detail

template <class T>
class BlockingQueueSender {
 public:
  explicit BlockingQueueSender(std::shared_ptr<detail::BlockingQueueState<T>> state)
      : state_(std::move(state)) {}
  BlockingQueueSender(const BlockingQueueSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BlockingQueueSender(BlockingQueueSender&&) noexcept = default;
  BlockingQueueSender& operator=(const BlockingQueueSender&) = delete;
  BlockingQueueSender& operator=(BlockingQueueSender&&) = delete;
  ~BlockingQueueSender() {
    if (!state_) return;
    std::function<void()> notify;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders != 0) return;
      state_->ready.notify_all();
      notify = state_->on_value;
    }
    if (notify) notify();
  }

  BlockingSendOutcome try_send(T value) {
    std::function<void()> notify;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return BlockingSendOutcome::kDisconnected;
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
        return BlockingSendOutcome::kFull;
      }
      state_->items.push_back(std::move(value));
      state_->ready.notify_one();
      notify = state_->on_value;
    }
    if (notify) notify();
    return BlockingSendOutcome::kSent;
  }

 private:
  std::shared_ptr<detail::BlockingQueueState<T>> state_;
};

template <class T>
class BlockingQueueReceiver {
 public:
  explicit BlockingQueueReceiver(std::shared_ptr<detail::BlockingQueueState<T>> state)
      : state_(std::move(state)) {}
  BlockingQueueReceiver(BlockingQueueReceiver&&) noexcept = default;
  BlockingQueueReceiver& operator=(BlockingQueueReceiver&&) = delete;
  BlockingQueueReceiver(const BlockingQueueReceiver&) = delete;
  ~BlockingQueueReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  // Waits for the next value; none once the queue is empty and no sender is left.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // Waits until `deadline` at most.
  BlockingReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline,
                                      std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    bool woken = state_->ready.wait_until(
        lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!woken) return BlockingReceiveStatus::kTimedOut;
    out = pop_locked();
    return out ? BlockingReceiveStatus::kValue : BlockingReceiveStatus::kDisconnected;
  }

  // Calls `notify` after each value sent from now on, and once the last sender has gone, on the
  // sender's thread and outside the queue's lock: how a receiver that is a task, or waits on
  // descriptors of its own, learns of them without looking on a timer.
  void notify_on_value(std::function<void()> notify) {
    std::lock_guard lock(state_->mutex);
    state_->on_value = std::move(notify);
  }

  // The oldest value, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

 private:
  std::optional<T> pop_locked() {
    std::optional<T> value;
    if (state_->items.empty()) return value;
    value.emplace(std::move(state_->items.front()));
    state_->items.pop_front();
    return value;
  }

  std::shared_ptr<detail::BlockingQueueState<T>> state_;
};

// A queue holding at most `capacity` values (0: unbounded).
template <class T>
std::pair<BlockingQueueSender<T>, BlockingQueueReceiver<T>> make_blocking_queue(
    std::size_t capacity = 0) {
  auto state = std::make_shared<detail::BlockingQueueState<T>>();
  state->capacity = capacity;
  return {BlockingQueueSender<T>(state), BlockingQueueReceiver<T>(state)};
}

}  // namespace quillmox::platform
