/*
 * Turns SIGINT into a latched result: pressed() consults the flag, then cancellation, and only
 * then suspends on the signal set.
 */
#include "platform/ctrl_c.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <tuple>

namespace quillmox::platform {

CtrlC::CtrlC(const boost::asio::any_io_executor& executor) : signals_(executor, SIGINT) {}

boost::asio::awaitable<WaitEnd> CtrlC::pressed() {
  // Tested before cancellation, so after a press even a cancelled caller gets kDone.
  if (pressed_.load()) co_return WaitEnd::kDone;
  // Read without a co_await, which Asio makes throw once the task is cancelled.
  boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
  if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return WaitEnd::kCancelled;
  boost::asio::awaitable<std::tuple<boost::system::error_code, int>> wait =
      signals_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::tuple<boost::system::error_code, int> result = co_await std::move(wait);
  // as_tuple delivers the error as a value instead of throwing; any error, not just cancellation,
  // ends as kCancelled and leaves the flag unset.
  if (std::get<0>(result)) co_return WaitEnd::kCancelled;
  pressed_.store(true);
  co_return WaitEnd::kDone;
}

}  // namespace quillmox::platform
