#pragma once
// The threads of a session: the output pump for every session; for a relay session also the
// relay-state listener, the project-terminal listener and the pairing-link watcher. They reach the
// page only through events and end on their own; nobody joins them.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/sessions/output_reader.hpp"
#include "desktop/sessions/session_manager.hpp"
#include "desktop/sessions/session_settings.hpp"
#include "desktop/shell/host_link.hpp"
#include "platform/loopback_tcp.hpp"

namespace quillmox::desktop::sessions {

// What a relay session's threads get of its launch.
struct RelayBridge {
  std::filesystem::path pairing_link_file;
  std::filesystem::path resize_file;
  std::string file_id;  // the session id in file-name form
  std::string relay_state_address;
  std::string relay_state_token;
  platform::TcpListener relay_state_listener;
  std::string workspace_terminal_address;
  std::string workspace_terminal_token;
  platform::TcpListener workspace_terminal_listener;
};

// What a started session hands to its threads and its table entry.
struct SessionStart {
  std::string id;
  std::unique_ptr<OutputReader> output;
  std::unique_ptr<SessionInput> input;
  std::shared_ptr<SessionChild> child;
  std::optional<RelayBridge> bridge;  // relay sessions only
};

// Starts the pump (and a relay session's other threads), then enters the session into the table.
// A thread that cannot be started stops the calling thread ("failed to spawn thread"). When the
// table cannot take the entry, the session is stopped and its child killed.
void spawn_session_threads(SessionManager& sessions, std::shared_ptr<const shell::HostLink> host,
                           SessionStart start, const SessionThreadSettings& settings = {});

// Forwards every chunk as "session://output" (a relay session's first pairing link as
// "session://pairing" before its chunk), then clears the running flag and raises
// "session://status" once, with the exit code when the child has ended within the settings'
// wait. A read failure ends the output like its end.
void pump_session_output(const shell::HostLink& host, const std::string& id, OutputReader& output,
                         RunningFlag& running, SessionChild& child, bool scan_links,
                         const SessionThreadSettings& settings = {});

// Polls the link file the relay child writes and announces the first link in it (trimmed);
// ends after that, when the session stops, or after the last poll.
void watch_pairing_file(const shell::HostLink& host, const std::string& id,
                        const std::filesystem::path& link_file, const RunningFlag& running,
                        const SessionThreadSettings& settings = {});

}  // namespace quillmox::desktop::sessions
