#pragma once
// The relay child's start-up: everything between the process entry and the relay session.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "relay_child/session/admission.hpp"

namespace quillmox::relay_child {

// The workers of a session's runtime, whatever the machine's processors.
inline constexpr unsigned kRelaySessionWorkers = 1;

// Sets up TLS and both bridge channels, marks the process as the desktop's relay child, reads
// `args` (the words after "__relay-session") as a `quillmox` command line, and runs the session
// it describes on a fresh runtime until it ends. Blocks the calling (main) thread.
base::Status run_gui_bridge_session(
    const std::vector<std::string>& args,
    const RelaySessionRunner& run_session = default_relay_session_runner());

}  // namespace quillmox::relay_child
