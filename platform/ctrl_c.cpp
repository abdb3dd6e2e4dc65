#include "platform/ctrl_c.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace quillmox::platform {

CtrlC::CtrlC(const boost::asio::any_io_executor& executor) : signals_(executor, SIGINT) {}

boost::asio::awaitable<void> CtrlC::pressed() {
  if (pressed_.load()) co_return;
  boost::asio::awaitable<int> wait = signals_.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
  pressed_.store(true);
}

}  // namespace quillmox::platform
