#pragma once
// What every command body may use: the application's state, the host and the runtime. Nothing
// here comes from the page.
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "desktop/sessions/relay_launch.hpp"
#include "desktop/sessions/session_manager.hpp"
#include "desktop/shell/shell_host.hpp"
#include "platform/runtime.hpp"

namespace quillmox::desktop::commands {

// The numbers of generated session ids: 1, 2, … in the order they are taken.
class SessionNumbers {
 public:
  std::uint64_t take() noexcept { return next_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

// The state the application registers once at start-up.
struct AppState {
  sessions::SessionManager sessions;
  SessionNumbers session_numbers;
  // What relay children run: this executable; tests put a stand-in here.
  sessions::RelayExecutableSource relay_executable = sessions::own_executable;
};

struct CommandContext {
  AppState& state;
  shell::ShellHost& host;
  platform::Runtime& runtime;
};

// A body's outcome: the compact JSON text of its value, or an error whose outermost message is
// the answer ("failed to write to PTY", never the reason behind it).
using CommandResult = base::Result<std::string>;
// What asynchronous bodies return; they run as tasks on the runtime and move blocking work to
// its blocking pool.
using AsyncCommandResult = boost::asio::awaitable<CommandResult>;

// "null", for bodies without a value.
inline CommandResult json_null() { return std::string("null"); }

}  // namespace quillmox::desktop::commands
