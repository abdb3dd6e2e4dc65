/*
 * Turns relay errors and session progress into log lines and desktop reports. Both outputs go
 * through the callbacks of a RelayReporting, which `relay_reporting` wires to the session log and
 * a reporter. Error frames are matched against a fixed code table that decides whether they count
 * as retryable, and their text is stripped of control characters before either output sees it.
 */
#include "relay_child/link/relay_status.hpp"

#include <array>
#include <utility>

#include "base/utf8.hpp"
#include "gui_bridge/bridge_settings.hpp"
#include "gui_bridge/relay_state_reporter.hpp"
#include "relay_child/common/log.hpp"

namespace quillmox::relay_child {
namespace {

struct ErrorCodeEntry {
  std::string_view name;
  bool retryable;
};

// Names are compared exactly. The array size must equal the number of rows: a spare slot would
// have an empty name, which an empty code would then match.
constexpr std::array<ErrorCodeEntry, 13> kErrorCodes{{
    {"invalid_room_id", false},
    {"server_at_capacity", true},
    {"join_timeout", true},
    {"frame_too_large", false},
    {"invalid_join", false},
    {"join_room_role_mismatch", false},
    {"peer_not_registered", false},
    {"admission_rejected", false},
    {"join_notification_failed", true},
    {"heartbeat_timeout", true},
    {"rate_limited", true},
    {"room_expired", false},
    {"app_session_taken", false},
}};

const ErrorCodeEntry* find_code(std::optional<std::string_view> name) {
  if (!name) return nullptr;
  for (const auto& entry : kErrorCodes)
    if (entry.name == *name) return &entry;
  return nullptr;
}

// Drops C0 controls, DEL and C1 controls; the message is read as UTF-8 (bad bytes as U+FFFD).
std::string drop_control_characters(std::string_view message) {
  const std::string text = base::utf8_lossy(message);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Decoding moves `pos` past the character, which is what advances the loop on both branches.
    // `start` marks the bytes to copy: ESC followed by "[31m" loses only the ESC, and "[31m" stays
    // as plain text.
    const char32_t c = base::decode_utf8_at(text, pos);
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    out.append(text, start, pos - start);
  }
  return out;
}

std::string with_session(std::string line, const RelayReporting& reporting) {
  if (reporting.gui_session_id) line += " gui_session=" + *reporting.gui_session_id;
  return line;
}

}  // namespace

RelayReporting relay_reporting(std::shared_ptr<gui_bridge::RelayStateReporter> reporter) {
  // A missing reporter is replaced by one built on nullopt, so the lambdas below can call it
  // without a null check. They share ownership, which keeps it alive as long as a copy of the
  // callbacks exists.
  if (!reporter) reporter = std::make_shared<gui_bridge::RelayStateReporter>(std::nullopt);
  return RelayReporting{
      [](std::string_view level, std::string message) { log_message(level, message); },
      [reporter](gui_bridge::GuiRelayState state) { reporter->report_state(state); },
      [reporter](std::string code, bool retryable, std::string message) {
        reporter->report_error(std::move(code), retryable, std::move(message));
      },
      gui_bridge::gui_session_id(),
  };
}

bool relay_error_retryable(std::string_view code_name) {
  const auto* entry = find_code(code_name);
  // A name outside the table gives false, so a code added to the protocol is not retryable until
  // it gets a row here.
  return entry != nullptr && entry->retryable;
}

void handle_relay_error_frame(const RelayReporting& reporting, std::string_view message,
                              std::optional<std::string_view> code_name) {
  const std::string cleaned = drop_control_characters(message);
  const auto* entry = find_code(code_name);
  // The name comes from the table and not from the caller, so an unlisted code is logged and
  // reported as "unknown" and not retryable.
  const std::string name(entry ? entry->name : "unknown");
  const bool retryable = entry != nullptr && entry->retryable;
  // The message goes last because it may contain spaces, for example "code=rate_limited
  // retryable=true message=slow down".
  const std::string fields =
      "code=" + name + " retryable=" + (retryable ? "true" : "false") + " message=" + cleaned;
  reporting.log("WARN", reporting.gui_session_id
                            ? "relay error gui_session=" + *reporting.gui_session_id + " " + fields
                            : "relay error " + fields);
  reporting.report_error(name, retryable, cleaned);
}

void handle_relay_error_frame(const RelayReporting& reporting, const protocol::ErrorFrame& frame) {
  std::optional<std::string_view> code_name;
  if (frame.code) code_name = protocol::wire_name(*frame.code);
  handle_relay_error_frame(reporting, frame.message, code_name);
}

void set_app_terminal_status(const RelayReporting& reporting, std::string_view status) {
  // Logged before the status is examined, so a text that maps to no state still leaves a trace.
  reporting.log("INFO", with_session("app terminal " + std::string(status), reporting));
  if (status == "disconnected") {
    reporting.report_state(gui_bridge::GuiRelayState::kWait);
  } else if (status == "syncing") {
    reporting.report_state(gui_bridge::GuiRelayState::kSyncing);
  } else if (status == "live") {
    reporting.report_state(gui_bridge::GuiRelayState::kPaired);
  }
}

void report_secure_session_established(const RelayReporting& reporting) {
  reporting.log("INFO", with_session("secure session established", reporting));
  // An established channel counts as syncing; the paired state is reported when the app terminal's
  // status becomes "live".
  reporting.report_state(gui_bridge::GuiRelayState::kSyncing);
}

}  // namespace quillmox::relay_child
