#pragma once
// The queue's waits for tasks (declared in async_queue.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/async_queue.hpp"

namespace quillmox::platform {

namespace detail {

struct QueueWakeup {
  explicit QueueWakeup(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}

  // The single slot keeps a wake that arrives before the wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// Throws operation_aborted once the awaiting task has been cancelled, before it takes anything.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// Waits for `wakeup`; a failed wait (cancellation) throws.
inline boost::asio::awaitable<void> wait_for(QueueWakeup& wakeup) {
  boost::asio::awaitable<std::tuple<boost::system::error_code>> wait =
      wakeup.channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::tuple<boost::system::error_code> result = co_await std::move(wait);
  if (std::get<0>(result)) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace detail

template <class T>
inline Awaitable<SendResult<T>> QueueSender<T>::send(T value) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    boost::asio::awaitable<void> cancelled_check = detail::throw_if_cancelled();
    co_await std::move(cancelled_check);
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
    boost::asio::awaitable<void> wait = detail::wait_for(*wakeup);
    co_await std::move(wait);
  }
}

template <class T>
inline Awaitable<std::optional<T>> QueueReceiver<T>::receive() {
  // The wait may outlive this receiver (a race's loser woken when the queue closes after its
  // owner dropped it), so the coroutine holds the state itself and never touches `this`.
  std::shared_ptr<detail::QueueState<T>> state = state_;
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    boost::asio::awaitable<void> cancelled_check = detail::throw_if_cancelled();
    co_await std::move(cancelled_check);
    std::shared_ptr<detail::QueueWakeup> wakeup;
    detail::WakeupList wake;
    std::optional<T> value;
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        value = pop_from(*state, wake);
      } else if (state->finished()) {
        co_return std::nullopt;
      } else {
        wakeup = std::make_shared<detail::QueueWakeup>(executor);
        state->receiver_wakeup = wakeup;
      }
    }
    if (value) {
      detail::signal_all(wake);
      co_return value;
    }
    ReceiverRegistration registration{state, wakeup};
    boost::asio::awaitable<void> wait = detail::wait_for(*wakeup);
    co_await std::move(wait);
  }
}

}  // namespace quillmox::platform
