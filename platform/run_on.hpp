#pragma once
// Awaits a coroutine that runs on another executor (typically a strand), passing the caller's
// cancellation on to it there.
//
// Asio 1.81's co_spawn with use_awaitable forwards a cancellation by dispatching a pointer into the
// handler it placed in the caller's cancellation slot; when the spawned coroutine ends meanwhile,
// the caller clears that slot and the dispatched call reads freed memory. Here the forwarding
// signal is shared with every pending forward, so it lives until the last one has run.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace quillmox::platform {

template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor executor,
                                 boost::asio::awaitable<T> task) {
  auto forward = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) {
    state.slot().assign([forward, executor](boost::asio::cancellation_type type) {
      boost::asio::dispatch(executor, [forward, type] { forward->emit(type); });
    });
  }
  auto spawned = boost::asio::co_spawn(
      executor, std::move(task),
      boost::asio::bind_cancellation_slot(forward->slot(), boost::asio::use_awaitable));
  co_return co_await std::move(spawned);
}

}  // namespace quillmox::platform
