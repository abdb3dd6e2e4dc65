#pragma once
// The tasks of the status line ticker and the desktop command pump (periodic_tasks.hpp). The
// ticker's clock is a template parameter so tests can move time by hand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/periodic_timer.hpp"
#include "relay_child/session/periodic_tasks.hpp"

namespace quillmox::relay_child {

// Draws the status line on every tick, in the mode of that moment (a poisoned mode cell draws
// RemoteMode). Runs until it is cancelled.
template <class Clock = std::chrono::steady_clock,
          class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<void> run_status_line_ticker(StatusLineTicker ticker) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  platform::BasicPeriodicTimer<Clock, WaitTraits> timer(executor, ticker.period);
  for (;;) {
    boost::asio::awaitable<void> tick = timer.tick();
    co_await std::move(tick);
    draw_status_line(ticker.view->is_local_mode(), *ticker.console_title_state, ticker.start_size,
                     ticker.labels, ticker.target);
  }
}

// Passes on every pending command, in order, at once and then each time the source rings; ends
// when the writer has gone (the command that found it gone is dropped) or the source has.
inline boost::asio::awaitable<void> run_desktop_command_pump(DesktopCommandPump pump) {
  for (;;) {
    while (std::optional<gui_bridge::GuiWorkspaceTerminalCommand> command = pump.next()) {
      if (!pump.send(std::move(*command))) co_return;
    }
    boost::asio::awaitable<bool> rung = pump.arrivals.wait();
    if (!co_await std::move(rung)) co_return;
  }
}

}  // namespace quillmox::relay_child
