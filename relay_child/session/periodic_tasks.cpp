#include "relay_child/session/periodic_tasks.hpp"

#include <thread>

#include "base/utf8.hpp"
#include "gui_bridge/bridge_settings.hpp"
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

namespace {

bool stopped(const ResizeFileWatch& watch) { return watch.stop != nullptr && watch.stop->load(); }

}  // namespace

void watch_resize_file(ResizeFileWatch watch) {
  // Watched before the first look, so a change between the two is not missed.
  base::Result<platform::FileChangeWatch> changes = platform::FileChangeWatch::open(watch.path);
  check_resize_file(watch);
  while (!stopped(watch)) {
    if (changes && changes->wait_for_change()) {
      check_resize_file(watch);
      continue;
    }
    // No watch (or it ended with the directory): the file is looked at every period.
    std::this_thread::sleep_for(watch.period);
    check_resize_file(watch);
  }
}

}  // namespace quillmox::relay_child
