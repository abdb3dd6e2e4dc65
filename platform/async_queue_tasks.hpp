#pragma once
// The queue's waits for tasks (declared in async_queue.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/async_queue.hpp"
#include "platform/cancellation.hpp"

namespace quillmox::platform {

namespace detail {

struct QueueWakeup {
  explicit QueueWakeup(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}

  // The single slot keeps a wake that arrives before the wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// Waits for `wakeup`; a failed wait is the cancellation.
inline boost::asio::awaitable<WaitEnd> wait_for(QueueWakeup& wakeup) {
  boost::asio::awaitable<std::tuple<boost::system::error_code>> wait =
      wakeup.channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::tuple<boost::system::error_code> result = co_await std::move(wait);
  co_return std::get<0>(result) ? WaitEnd::kCancelled : WaitEnd::kDone;
}

}  // namespace detail

// g++ 12 takes the coroutine frame's own operator delete for a mismatch with its operator new
// when it inlines the frame's destruction into a caller; the frame's allocator pairs them itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class T>
inline Awaitable<SendResult<T>> QueueSender<T>::send(T value) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Read without a co_await, which Asio makes throw once the task is cancelled.
    boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) throw_cancelled();
    std::shared_ptr<detail::QueueWakeup> wakeup;
    detail::WakeupList wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiving_closed) co_return SendResult<T>{SendStatus::kClosed, std::move(value)};
      if (!state_->full()) {
        wake = push(std::move(value));
      } else {
        wakeup = std::make_shared<detail::QueueWakeup>(executor);
        state_->sender_wakeups.push_back(wakeup);
      }
    }
    if (!wakeup) {
      detail::signal_all(wake);
      co_return SendResult<T>{};
    }
    SenderRegistration registration{state_.get(), wakeup};
    boost::asio::awaitable<WaitEnd> wait = detail::wait_for(*wakeup);
    const WaitEnd end = co_await std::move(wait);
    if (end == WaitEnd::kCancelled) throw_cancelled();
  }
}

template <class T>
inline Awaitable<Received<T>> QueueReceiver<T>::receive_or_cancelled() {
  // The wait may outlive this receiver (a race's loser woken when the queue closes after its
  // owner dropped it), so the coroutine holds the state itself and never touches `this`.
  std::shared_ptr<detail::QueueState<T>> state = state_;
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Read without a co_await, which Asio makes throw once the task is cancelled.
    boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) {
      co_return Received<T>{WaitEnd::kCancelled, std::nullopt};
    }
    std::shared_ptr<detail::QueueWakeup> wakeup;
    detail::WakeupList wake;
    std::optional<T> value;
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        value = pop_from(*state, wake);
      } else if (state->finished()) {
        co_return Received<T>{};
      } else {
        wakeup = std::make_shared<detail::QueueWakeup>(executor);
        state->receiver_wakeup = wakeup;
      }
    }
    if (value) {
      detail::signal_all(wake);
      co_return Received<T>{WaitEnd::kDone, std::move(value)};
    }
    ReceiverRegistration registration{state, wakeup};
    boost::asio::awaitable<WaitEnd> wait = detail::wait_for(*wakeup);
    const WaitEnd end = co_await std::move(wait);
    if (end == WaitEnd::kCancelled) {
      co_return Received<T>{WaitEnd::kCancelled, std::nullopt};
    }
  }
}

namespace detail {

template <class T>
bool watch_one(QueueReceiver<T>* receiver, const std::shared_ptr<QueueWakeup>& wakeup) {
  return receiver == nullptr || receiver->watch(wakeup);
}

template <class... Ts>
struct Unwatch {
  std::shared_ptr<QueueWakeup> wakeup;
  std::tuple<QueueReceiver<Ts>*...> receivers;
  ~Unwatch() {
    std::apply([this](auto*... each) { ((each != nullptr ? each->unwatch(wakeup) : void()), ...); },
               receivers);
  }
};

}  // namespace detail

// Suspends until one of `receivers` has an element to take or has lost its last sender (at once
// when one already has) and takes nothing: a task that then takes with try_receive in its own
// order of priority waits on several queues with one wake-up instead of a race of receives. A
// null receiver is not watched; the others must outlive the wait and are received from by
// nothing else meanwhile. The cancellation is the value kCancelled, for a race's branch.
template <class... Ts>
Awaitable<WaitEnd> wait_for_any(QueueReceiver<Ts>*... receivers) {
  // Read without a co_await, which Asio makes throw once the task is cancelled.
  boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
  if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return WaitEnd::kCancelled;
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto wakeup = std::make_shared<detail::QueueWakeup>(executor);
  detail::Unwatch<Ts...> unwatch{wakeup, {receivers...}};
  // Every queue is watched before the wait (none is skipped once one has a value), so an arrival
  // at one while another is being watched still rings.
  bool quiet = true;
  ((quiet = detail::watch_one(receivers, wakeup) && quiet), ...);
  if (!quiet) co_return WaitEnd::kDone;
  boost::asio::awaitable<WaitEnd> wait = detail::wait_for(*wakeup);
  co_return co_await std::move(wait);
}

template <class T>
inline Awaitable<std::optional<T>> QueueReceiver<T>::receive() {
  Awaitable<Received<T>> wait = receive_or_cancelled();
  Received<T> received = co_await std::move(wait);
  if (received.end == WaitEnd::kCancelled) throw_cancelled();
  co_return std::move(received.value);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quillmox::platform
