#pragma once
// First-in first-out queues between the relay session engine and the bridge threads: many
// senders, one receiver, optionally bounded. Sending never waits: a full queue refuses the value.
// A receiver learns when every sender is gone, and senders when the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmox::gui_bridge {

enum class SendOutcome { sent, full, disconnected };
enum class ReceiveStatus { value, timed_out, disconnected };

namespace detail {

template <class T>
struct QueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(const QueueSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender& operator=(QueueSender&&) = delete;
  ~QueueSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
  }

  SendOutcome try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendOutcome::disconnected;
    if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
      return SendOutcome::full;
    }
    state_->items.push_back(std::move(value));
    state_->ready.notify_one();
    return SendOutcome::sent;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() {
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
  ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline,
                              std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    bool woken = state_->ready.wait_until(
        lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!woken) return ReceiveStatus::timed_out;
    out = pop_locked();
    return out ? ReceiveStatus::value : ReceiveStatus::disconnected;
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

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue holding at most `capacity` values (0: unbounded).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->capacity = capacity;
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace quillmox::gui_bridge
