#pragma once
// Starting a relay session: this executable again, headless, as the relay child, with its two
// bridge listeners, their tokens, its environment and its first size; then the session's threads.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/command_line/session_kind.hpp"
#include "desktop/sessions/builtin_tools.hpp"
#include "desktop/sessions/session_manager.hpp"
#include "desktop/shell/host_link.hpp"
#include "stores/config_store.hpp"

namespace quillmox::desktop::sessions {

// A new session as the page hears of it: {"id","title","mode","log_path"}.
struct CreatedSession {
  std::string id;
  std::string title;
  std::string mode;  // "local" or "relay"
  std::optional<std::string> log_path;
};

// The program a relay child runs: what is executed, and its path as text for the messages.
struct RelayExecutable {
  std::string exec_path;
  std::string display_path;
};
using RelayExecutableSource = std::function<base::Result<RelayExecutable>()>;

// This executable, run through /proc/self/exe (still valid after the file on disk was replaced),
// its text from readlink, lossy UTF-8; "无法定位 GUI 可执行文件：{}" with the system's text.
base::Result<RelayExecutable> own_executable();

struct RelayLaunch {
  SessionRequest request;  // tool, project and relay as the page sent them
  std::string id;
  std::uint16_t rows = 1;  // at least 1
  std::uint16_t cols = 1;
  std::string relay_url;  // trimmed, not empty
  RelayExecutableSource executable = own_executable;
};

// Builds the child's command line, clears the stale link and resize files, binds the two
// listeners, publishes the first size, starts the child on pipes and hands it to the session
// threads, which enter it into the table; then records the session in the recents. The first
// failure ends the start with its text; a failure before the spawn leaves no process and closes
// the listeners already bound.
base::Result<CreatedSession> start_relay_session(SessionManager& sessions,
                                                 std::shared_ptr<const shell::HostLink> host,
                                                 std::span<const stores::CustomTool> tools,
                                                 const RelayLaunch& launch);

// "invalid session kind `{}`" with the validator's reason as its cause.
base::Result<cli::SessionKind> check_session_kind(std::string text);

// "--project" and the trimmed project, when it is present and not blank.
void push_project_arg(std::vector<std::string>& args, const std::optional<std::string>& project);

}  // namespace quillmox::desktop::sessions
