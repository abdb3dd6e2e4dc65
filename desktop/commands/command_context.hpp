#pragma once
// What every command body may use: the application's state, the host and the runtime. Nothing
// here comes from the page.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "desktop/commands/network_settings.hpp"
#include "desktop/crash_log/crash_log.hpp"
#include "desktop/panel/panel_git.hpp"
#include "desktop/sessions/relay_launch.hpp"
#include "desktop/sessions/session_manager.hpp"
#include "desktop/shell/host_link.hpp"
#include "platform/asio_fwd.hpp"
#include "platform/runtime.hpp"
#include "pairing/pairing.hpp"

namespace quillmox::desktop::commands {

// The numbers of generated session ids: 1, 2, … in the order they are taken.
class SessionNumbers {
 public:
  std::uint64_t take() noexcept { return next_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

// The desktop process's working directory; none when it cannot be read (removed, say).
std::optional<std::filesystem::path> process_current_dir();
// No place for the crash log, as when the configuration directory cannot be determined.
inline std::optional<std::filesystem::path> no_crash_log_path(const base::EnvLookup&) {
  return std::nullopt;
}
// Writes the text to standard error as it is.
void write_to_stderr(std::string_view text);

// What the bodies read of the process, as values: tests give their own variables, clock and
// working directory without changing the test process.
struct ProcessFacts {
  base::EnvLookup env = base::process_env;
  std::function<std::uint64_t()> unix_now = pairing::unix_now_secs;
  std::function<std::optional<std::filesystem::path>()> current_dir = process_current_dir;
  std::function<void(std::string_view)> stderr_sink = write_to_stderr;
  // Where gui-crash.log lives; none when that cannot be determined.
  std::function<std::optional<std::filesystem::path>(const base::EnvLookup&)> crash_log_path =
      [](const base::EnvLookup& env) { return crash_log::crash_log_path(env); };
};

// The state the application registers once at start-up.
struct AppState {
  sessions::SessionManager sessions;
  SessionNumbers session_numbers;
  // What relay children run: this executable; tests put a stand-in here.
  sessions::RelayExecutableSource relay_executable = sessions::own_executable;
  ProcessFacts process;
  // What the workspace panel's git runs inherit; tests put a stub git first on its PATH.
  panel::GitSetup git;
  NetworkSettings network;
};

struct CommandContext {
  CommandContext(AppState& app_state, shell::ShellHost& shell_host, platform::Runtime& rt)
      : state(app_state),
        host(shell_host),
        runtime(rt),
        host_link(std::make_shared<shell::HostLink>(shell_host)) {}
  // Session threads still running emit nothing from here on.
  ~CommandContext() { host_link->cut(); }
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  AppState& state;
  shell::ShellHost& host;
  platform::Runtime& runtime;
  // What threads that outlive a call (a session's) emit through.
  std::shared_ptr<shell::HostLink> host_link;
};

// A body's outcome: the compact JSON text of its value, or an error whose outermost message is
// the answer ("failed to write to PTY", never the reason behind it).
using CommandResult = base::Result<std::string>;
// What asynchronous bodies return; they run as tasks on the runtime and move blocking work to
// its blocking pool.
using AsyncCommandResult = platform::Awaitable<CommandResult>;

// "null", for bodies without a value.
inline CommandResult json_null() { return std::string("null"); }

// A text as a JSON string.
inline std::string json_string(std::string_view text) {
  std::string out;
  base::json::append_escaped(out, text);
  return out;
}

}  // namespace quillmox::desktop::commands
