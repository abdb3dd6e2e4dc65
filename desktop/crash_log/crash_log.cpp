/*
 * Appends a record of each panic to a file next to the configuration, then hands the panic on to
 * the hook that was there before. The hook finds the path, opens the file, formats the record with
 * the current time and writes it; if the path or the file cannot be had, it leaves no record and
 * the earlier hook still runs.
 */
#include "desktop/crash_log/crash_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "stores/config_store.hpp"

namespace quillmox::desktop::crash_log {
namespace {

std::int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is raised to 0.
  return std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(), 0);
}

}  // namespace

std::optional<std::filesystem::path> crash_log_path(const base::EnvLookup& env) {
  auto config = stores::config_file_path(env);
  if (!config || !config->has_parent_path()) return std::nullopt;
  return config->parent_path() / kCrashLogName;
}

std::string crash_record(const platform::PanicInfo& info, std::int64_t unix_seconds) {
  return "[" + std::to_string(unix_seconds) + "] panic at " + info.file + ":" +
         std::to_string(info.line) + ": " + info.message + "\n" + info.backtrace + "\n\n";
}

void write_crash_record(const platform::PanicInfo& info) noexcept {
  // The function is noexcept, so an exception escaping from the path or string work would end the
  // process before the earlier hook ran.
  try {
    const std::optional<std::filesystem::path> path = crash_log_path();
    if (!path) return;
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    // The mode applies only when the file is created; an existing log keeps its permissions.
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string record = crash_record(info, unix_seconds_now());
    // A crashing process has nowhere to report a lost record.
    (void)!::write(fd, record.data(), record.size());
    ::close(fd);
  } catch (...) {
    // Best effort: a record that cannot be made is skipped.
  }
}

void install_crash_hook() {
  platform::wrap_panic_hook([](platform::PanicHook previous) -> platform::PanicHook {
    return [previous = std::move(previous)](const platform::PanicInfo& info) {
      write_crash_record(info);
      previous(info);
    };
  });
}

}  // namespace quillmox::desktop::crash_log
