/*
 * Keeps one start command per process behind a mutex and launches it again on request. Recording
 * must come first: a relaunch without a record fails. Readers receive a copy, so the lock is not
 * held while the new process is launched.
 */
#include "platform/self_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/open_url.hpp"

namespace quillmox::platform {
namespace {

struct Recorded {
  std::mutex mutex;
  std::optional<SelfCommand> command;  // guarded by mutex
};

Recorded& recorded() {
  static Recorded instance;
  return instance;
}

base::Result<std::string> own_executable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return base::fail("cannot read /proc/self/exe", base::Error::from_errno(errno));
  // readlink adds no terminator and cuts a long path silently, so a result that fills all 4096
  // bytes may be incomplete and is refused.
  if (static_cast<std::size_t>(n) == path.size()) return base::fail("executable path too long");
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

base::Status record_self_command(std::vector<std::string> arguments) {
  // A failure here returns before anything is recorded, so a later call can still make the first
  // record.
  QM_TRY_ASSIGN(std::string executable, own_executable());
  record_self_command(SelfCommand{std::move(executable), std::move(arguments)});
  return {};
}

void record_self_command(SelfCommand command) {
  Recorded& r = recorded();
  std::lock_guard lock(r.mutex);
  if (!r.command) r.command = std::move(command);
}

std::optional<SelfCommand> recorded_self_command() {
  Recorded& r = recorded();
  std::lock_guard lock(r.mutex);
  return r.command;
}

base::Status relaunch_self() {
  std::optional<SelfCommand> command = recorded_self_command();
  if (!command) return base::fail("cannot restart: the start command was not recorded");
  if (auto started = launch_detached(command->executable, command->arguments); !started) {
    return base::fail("cannot restart " + command->executable, std::move(started).error());
  }
  return {};
}

}  // namespace quillmox::platform
