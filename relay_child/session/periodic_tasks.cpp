#include "relay_child/session/periodic_tasks.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "gui_bridge/bridge_settings.hpp"
#include "platform/descriptor_wait.hpp"
#include "platform/file_change_watch.hpp"
#include "platform/files.hpp"

namespace quillmox::relay_child {

void check_resize_file(ResizeFileWatch& watch) {
  const base::Result<std::optional<std::string>> read =
      platform::read_whole_file(watch.path.string());
  if (!read || !*read || !base::is_valid_utf8(**read)) return;
  const std::optional<base::TerminalGrid> grid = gui_bridge::parse_resize_file_size(**read);
  if (!grid || *grid == watch.last_known) return;
  watch.desktop_size->store(*grid);
  watch.last_known = *grid;
}

platform::Awaitable<void> watch_resize_file(ResizeFileWatch watch) {
  // Watched before the first look, so a change between the two is not missed.
  base::Result<platform::FileChangeWatch> changes = platform::FileChangeWatch::open(watch.path);
  check_resize_file(watch);
  boost::asio::steady_timer between_looks(co_await boost::asio::this_coro::executor);
  while (changes && changes->fd() >= 0) {
    const bool readable = co_await platform::until_readable(changes->fd());
    if (!readable) break;  // the looks are left to the period
    if (changes->take_change()) check_resize_file(watch);
  }
  for (;;) {
    // No watch (or it ended with the directory): the file is looked at every period.
    between_looks.expires_after(watch.period);
    co_await between_looks.async_wait(boost::asio::use_awaitable);
    check_resize_file(watch);
  }
}

}  // namespace quillmox::relay_child
