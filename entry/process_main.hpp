#pragma once
// The process entry: the relay child when the first argument is exactly "__relay-session",
// the desktop application otherwise. Its services are parameters so test programs can link fakes.
#include <functional>
#include <string>
#include <vector>

#include "relay_child/session/admission.hpp"

namespace quillmox::entry {

inline constexpr std::string_view kRelaySessionMarker = "__relay-session";

struct ProcessServices {
  relay_child::RelaySessionRunner run_relay_session;
  std::function<void()> run_desktop_app;  // does not return
};

// `args` holds the program name first. Never returns: the process ends through _exit after
// stdio is flushed (static destructors would race the detached bridge threads).
[[noreturn]] void process_main(const std::vector<std::string>& args,
                               const ProcessServices& services);

// "relay session error: " + message + (": " + cause)... + "\n".
std::string relay_session_error_line(const base::Error& error);

}  // namespace quillmox::entry
