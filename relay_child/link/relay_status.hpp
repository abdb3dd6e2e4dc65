#pragma once
// Reports of the relay session to its log and to the desktop: relay `error` frames, the app
// terminal's status and the established secure session.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui_bridge/relay_state_reporter.hpp"
#include "protocol/outer_frame.hpp"

namespace quillmox::relay_child {

// Where the reports go; `relay_reporting(reporter)` gives the session log and the desktop's
// relay-state channel, tests record the calls.
struct RelayReporting {
  std::function<void(std::string_view level, std::string message)> log;
  std::function<void(gui_bridge::GuiRelayState state)> report_state;
  std::function<void(std::string code, bool retryable, std::string message)> report_error;
  std::optional<std::string> gui_session_id;
};

// The session log and `reporter`; without a reporter only the log.
RelayReporting relay_reporting(std::shared_ptr<gui_bridge::RelayStateReporter> reporter);

// Whether retrying may help, by the code's wire name; an unknown name (or none) is false.
bool relay_error_retryable(std::string_view code_name);

// `code_name` is the frame's error code by its wire name, absent for a frame without a code or
// with one this program does not know ("unknown"). Control characters (below 32, 127 to 159) are
// dropped from the message before it is logged and reported.
void handle_relay_error_frame(const RelayReporting& reporting, std::string_view message,
                              std::optional<std::string_view> code_name);
// The same for a decoded frame: its code by its wire name.
void handle_relay_error_frame(const RelayReporting& reporting, const protocol::ErrorFrame& frame);

// "disconnected", "syncing" or "live", reported as wait, syncing or paired; other texts only log.
void set_app_terminal_status(const RelayReporting& reporting, std::string_view status);

void report_secure_session_established(const RelayReporting& reporting);

}  // namespace quillmox::relay_child
