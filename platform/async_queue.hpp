#pragma once
// A queue from many producers (threads or tasks) to one consumer task, bounded or unbounded, in
// order per producer.
//
// - Senders are counted and copyable. When the last one is gone the consumer drains what is left
//   and then sees "closed" (an empty optional).
// - When the consumer closes or is destroyed, every send fails at once and hands its element back;
//   senders blocked on a full queue wake up with that failure.
// - A waiting receive or send that is cancelled (it lost a race) or whose task is destroyed takes
//   or adds nothing. A cancelled wait ends with boost::system::system_error(operation_aborted), as
//   Asio's own operations do, except `receive_or_cancelled`'s, which says so in its value. Races
//   between branches that run on several threads at once cannot be told apart from a completed
//   receive: race a receive only on a strand.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/asio_fwd.hpp"
#include "platform/wait_end.hpp"
#include "platform/runtime.hpp"

namespace quillmox::platform {

enum class SendStatus {
  kSent,
  kFull,             // try_send only
  kClosed,           // the consumer is gone
  kOnRuntimeThread,  // blocking_send only: it would stall a worker that the consumer may need
};

template <class T>
struct SendResult {
  SendStatus status = SendStatus::kSent;
  std::optional<T> returned;  // the element, whenever it was not sent

  bool sent() const noexcept { return status == SendStatus::kSent; }
};

enum class ReceiveStatus { kReceived, kEmpty, kClosed };

// What `receive_or_cancelled` gives: the element, nothing once the queue is closed and drained, or
// nothing with kCancelled when the wait was cancelled (cancellation.hpp).
template <class T>
struct Received {
  WaitEnd end = WaitEnd::kDone;
  std::optional<T> value;
};

template <class T>
struct TryReceiveResult {
  ReceiveStatus status = ReceiveStatus::kEmpty;
  std::optional<T> value;
};

namespace detail {

// One suspended task's wake-up (async_queue_tasks.hpp).
struct QueueWakeup;
using WakeupList = std::vector<std::shared_ptr<QueueWakeup>>;

void signal_all(const WakeupList& wakeups);

template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable blocked_senders;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiving_closed = false;
  std::shared_ptr<QueueWakeup> receiver_wakeup;
  WakeupList sender_wakeups;

  bool full() const noexcept { return capacity != 0 && items.size() >= capacity; }
  bool finished() const noexcept { return senders == 0 || receiving_closed; }

  // Callers signal the returned wake-ups after unlocking: a wake may resume its task inline.
  WakeupList take_receiver_wakeup() {
    WakeupList out;
    if (receiver_wakeup) out.push_back(receiver_wakeup);
    return out;
  }
  WakeupList space_freed() {
    blocked_senders.notify_all();
    return sender_wakeups;
  }
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  SendResult<T> try_send(T value) {
    detail::WakeupList wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiving_closed) return {SendStatus::kClosed, std::move(value)};
      if (state_->full()) return {SendStatus::kFull, std::move(value)};
      wake = push(std::move(value));
    }
    detail::signal_all(wake);
    return {};
  }

  // For threads outside the runtime: waits while the queue is full.
  SendResult<T> blocking_send(T value) {
    if (Runtime::on_worker_thread()) return {SendStatus::kOnRuntimeThread, std::move(value)};
    detail::WakeupList wake;
    {
      std::unique_lock lock(state_->mutex);
      state_->blocked_senders.wait(lock,
                                   [&] { return state_->receiving_closed || !state_->full(); });
      if (state_->receiving_closed) return {SendStatus::kClosed, std::move(value)};
      wake = push(std::move(value));
    }
    detail::signal_all(wake);
    return {};
  }

  // For tasks: suspends while the queue is full (async_queue_tasks.hpp).
  Awaitable<SendResult<T>> send(T value);

  // The elements waiting to be received.
  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  // Removes a waiting send's wake-up when it resumes, fails or its task is destroyed.
  struct SenderRegistration {
    detail::QueueState<T>* state;
    std::shared_ptr<detail::QueueWakeup> wakeup;
    ~SenderRegistration() {
      std::lock_guard lock(state->mutex);
      std::erase(state->sender_wakeups, wakeup);
    }
  };

  detail::WakeupList push(T value) {
    state_->items.push_back(std::move(value));
    return state_->take_receiver_wakeup();
  }

  void release() noexcept {
    if (!state_) return;
    detail::WakeupList wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->take_receiver_wakeup();
    }
    detail::signal_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    QueueReceiver old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~QueueReceiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after unlocking
    detail::WakeupList wake;
    {
      std::lock_guard lock(state_->mutex);
      wake = close_locked();
      dropped.swap(state_->items);
    }
    detail::signal_all(wake);
  }

  // Refuses every later send; what is queued can still be received.
  void close() {
    detail::WakeupList wake;
    {
      std::lock_guard lock(state_->mutex);
      wake = close_locked();
    }
    detail::signal_all(wake);
  }

  TryReceiveResult<T> try_receive() {
    detail::WakeupList wake;
    TryReceiveResult<T> out;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) {
        out.status = state_->finished() ? ReceiveStatus::kClosed : ReceiveStatus::kEmpty;
        return out;
      }
      out = {ReceiveStatus::kReceived, pop(wake)};
    }
    detail::signal_all(wake);
    return out;
  }

  // For `wait_for_any` (async_queue_tasks.hpp): makes `wakeup` the one the next arrival or the
  // last sender's going rings; false, and nothing changed, when an element or the end is already
  // there to take.
  bool watch(const std::shared_ptr<detail::QueueWakeup>& wakeup) {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty() || state_->finished()) return false;
    state_->receiver_wakeup = wakeup;
    return true;
  }
  void unwatch(const std::shared_ptr<detail::QueueWakeup>& wakeup) {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_wakeup == wakeup) state_->receiver_wakeup.reset();
  }

  // The next element, or nothing once the queue is closed and drained (async_queue_tasks.hpp).
  Awaitable<std::optional<T>> receive();
  // The same wait with its cancellation as a value, for a race's branch.
  Awaitable<Received<T>> receive_or_cancelled();

 private:
  struct ReceiverRegistration {
    std::shared_ptr<detail::QueueState<T>> state;
    std::shared_ptr<detail::QueueWakeup> wakeup;
    ~ReceiverRegistration() {
      std::lock_guard lock(state->mutex);
      if (state->receiver_wakeup == wakeup) state->receiver_wakeup.reset();
    }
  };

  T pop(detail::WakeupList& wake) { return pop_from(*state_, wake); }

  static T pop_from(detail::QueueState<T>& state, detail::WakeupList& wake) {
    T value = std::move(state.items.front());
    state.items.pop_front();
    wake = state.space_freed();
    return value;
  }

  detail::WakeupList close_locked() {
    state_->receiving_closed = true;
    return state_->space_freed();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
struct AsyncQueue {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;

  // `capacity` elements at most (at least 1).
  static AsyncQueue bounded(std::size_t capacity) {
    return make(std::max<std::size_t>(capacity, 1));
  }
  static AsyncQueue unbounded() { return make(0); }

 private:
  static AsyncQueue make(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return AsyncQueue{QueueSender<T>(state), QueueReceiver<T>(state)};
  }
};

}  // namespace quillmox::platform
