/*
 * Checks how relay error frames, app terminal statuses and the secure session event turn into log
 * lines, GUI states and error reports. Apart from the table of retryable codes, the tests pass the
 * status functions a RelayReporting whose callbacks append to a Recorder, then compare the
 * recorded vectors as a whole, so an extra or reordered call fails just as a missing one does. One
 * test takes its error frames through the outer frame codec first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_child/link/relay_status.hpp"

namespace quillmox::relay_child {
namespace {

using gui_bridge::GuiRelayState;

// The callbacks made by reporting() capture this, so a Recorder must stay where it is and outlive
// each RelayReporting taken from it.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<GuiRelayState> states;
  std::vector<std::string> errors;

  RelayReporting reporting(std::optional<std::string> session = std::nullopt) {
    return RelayReporting{
        [this](std::string_view level, std::string message) {
          lines.push_back(std::string(level) + " " + message);
        },
        [this](GuiRelayState state) { states.push_back(state); },
        [this](std::string code, bool retryable, std::string message) {
          // Joins the three arguments with bars, so one string comparison covers a whole report,
          // such as "rate_limited|true|slow down".
          errors.push_back(code + "|" + (retryable ? "true" : "false") + "|" + message);
        },
        std::move(session)};
  }
};

TEST(RelayStatus, ErrorFramesAreCleanedLoggedAndReported) {
  struct Case {
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string> session;
    std::string line, report;
  };
  // A missing code and an unlisted one both come out as unknown and not retryable. In the last
  // case CR, LF, ESC, DEL and the two-byte control character C2 85 vanish from both log and
  // report, while the printable rest of the escape sequence, "[31m", and the multi-byte letters
  // stay. Its literal is split before the e because e is a hex digit and would otherwise extend
  // the \x85 escape.
  const Case cases[] = {
      {"rate_limited", "slow down", std::nullopt,
       "WARN relay error code=rate_limited retryable=true message=slow down",
       "rate_limited|true|slow down"},
      {std::nullopt, "x", std::nullopt, "WARN relay error code=unknown retryable=false message=x",
       "unknown|false|x"},
      {"no_such_code", "x", "s1",
       "WARN relay error gui_session=s1 code=unknown retryable=false message=x", "unknown|false|x"},
      {"admission_rejected",
       "a\rb\nc\x1b[31md\xC2\x85"
       "e\x7f\xC3\xA9\xE4\xBD\xA0",
       "s-2",
       "WARN relay error gui_session=s-2 code=admission_rejected retryable=false "
       "message=abc[31mde\xC3\xA9\xE4\xBD\xA0",
       "admission_rejected|false|abc[31mde\xC3\xA9\xE4\xBD\xA0"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    handle_relay_error_frame(recorder.reporting(c.session), c.message,
                             c.code ? std::optional<std::string_view>(*c.code) : std::nullopt);
    EXPECT_EQ(recorder.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(recorder.errors, std::vector<std::string>{c.report});
    // An error frame is reported but does not move the GUI state.
    EXPECT_TRUE(recorder.states.empty());
  }
}

TEST(RelayStatus, RetryableTable) {
  // Codes match by exact case: rate_limited is retryable, RATE_LIMITED falls to false like any
  // unlisted name.
  const std::pair<std::string, bool> table[] = {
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
      {"unknown", false},
      {"RATE_LIMITED", false},
  };
  for (const auto& [name, retryable] : table)
    EXPECT_EQ(relay_error_retryable(name), retryable) << name;
}

TEST(RelayStatus, DecodedErrorFramesReportTheirCodeByWireName) {
  const std::pair<std::optional<protocol::RelayErrorCode>, std::string> cases[] = {
      {protocol::RelayErrorCode::kInvalidRoomId, "invalid_room_id|false|m"},
      {protocol::RelayErrorCode::kServerAtCapacity, "server_at_capacity|true|m"},
      {protocol::RelayErrorCode::kRateLimited, "rate_limited|true|m"},
      {protocol::RelayErrorCode::kAppSessionTaken, "app_session_taken|false|m"},
      {std::nullopt, "unknown|false|m"},
  };
  for (const auto& [code, report] : cases) {
    // Through the codec, as the reader meets it.
    auto bytes = protocol::encode_outer_frame(protocol::ErrorFrame{"m", code});
    ASSERT_TRUE(bytes);
    auto frame = protocol::decode_outer_frame(*bytes);
    ASSERT_TRUE(frame);
    Recorder recorder;
    // This overload takes the decoded frame and must find the wire name for its enum code; a frame
    // without a code reports unknown.
    handle_relay_error_frame(recorder.reporting(), std::get<protocol::ErrorFrame>(*frame));
    EXPECT_EQ(recorder.errors, std::vector<std::string>{report});
  }
}

TEST(RelayStatus, AppTerminalStatusAndSecureSession) {
  Recorder recorder;
  const auto reporting = recorder.reporting();
  for (const char* status : {"disconnected", "syncing", "live", "paused"})
    set_app_terminal_status(reporting, status);
  report_secure_session_established(reporting);
  EXPECT_EQ(recorder.lines,
            (std::vector<std::string>{"INFO app terminal disconnected", "INFO app terminal syncing",
                                      "INFO app terminal live", "INFO app terminal paused",
                                      "INFO secure session established"}));
  // Four states stand against five log lines: "paused" shows as kSyncing just as "syncing" does,
  // and the secure session event logs without setting a state.
  EXPECT_EQ(recorder.states,
            (std::vector<GuiRelayState>{GuiRelayState::kWait, GuiRelayState::kSyncing,
                                        GuiRelayState::kPaired, GuiRelayState::kSyncing}));

  Recorder with_session;
  const auto session_reporting = with_session.reporting("s7");
  set_app_terminal_status(session_reporting, "live");
  report_secure_session_established(session_reporting);
  // These lines carry the session at the end, whereas a relay error line has it right after "relay
  // error".
  EXPECT_EQ(with_session.lines,
            (std::vector<std::string>{"INFO app terminal live gui_session=s7",
                                      "INFO secure session established gui_session=s7"}));
}

}  // namespace
}  // namespace quillmox::relay_child
