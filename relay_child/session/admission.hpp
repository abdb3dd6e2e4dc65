#pragma once
// The session entry of the relay child: from the parsed command to the admitted app. It checks
// the command and the relay's version, opens the log, makes a new pairing record, connects and
// joins, saves the record and announces the link only then, and waits for the app, reconnecting
// (with the same room, token and salt) whenever the relay closes before the app joins. Every
// wait is raced against Ctrl-C (SIGINT), which stays caught, and does nothing, once session
// main runs.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/result.hpp"
#include "cli/command_line/target_command.hpp"
#include "pairing/compatibility.hpp"
#include "pairing/pairing.hpp"
#include "platform/asio_fwd.hpp"
#include "relay_child/link/relay_status.hpp"
#include "relay_child/session/session_run.hpp"
#include "relay_child/link/transport.hpp"
#include "platform/runtime.hpp"
#include "protocol/outer_frame.hpp"

namespace quillmox::platform {
class CtrlC;  // platform/ctrl_c.hpp, which holds Asio's signal set
}  // namespace quillmox::platform

namespace quillmox::relay_child {

inline constexpr std::string_view kCancelledByUser = "cancelled by user";

// What the entry reaches outside itself; `default_session_entry_services` gives the process's.
struct SessionEntryServices {
  base::EnvLookup env = base::process_env;  // the language, the desktop's session id
  std::function<platform::Awaitable<pairing::compatibility::CliCompatibilityVerdict>(
      std::string relay_url)>
      check_compatibility;
  pairing::RandomSource random;  // the pairing record and the connection salt
  std::function<void(const std::filesystem::path& project)> init_log;
  std::function<void(std::string_view level, std::string message)>
      log;  // DEBUG filtered by the log
  RelayReporting reporting;
  std::FILE* announce_to = stdout;
  RelayTimings timings;                  // of every connect, and the pre-join pauses
  platform::Runtime* runtime = nullptr;  // whose pool looks the relay's host up
  std::function<void(const cli::TargetCommand&)> record_recent;
  std::function<platform::Awaitable<base::Status>(RelayHandover handover)> run_main;
};

SessionEntryServices default_session_entry_services(platform::Runtime& runtime,
                                                    gui_bridge::GuiBridgeChannels bridge = {});

// The gate's refusal: "{label}: {server_version} ({reason})" for "upgrade_server", else
// "{label}: quillmox CLI 0.1.4 requires at least {min} (server {server_version})"; an absent
// version reads "unknown".
std::string upgrade_message(const pairing::compatibility::CompatibilityIssue& issue, bool chinese);

// The text of a relay `error` frame: without a known code "relay rejected connection: {}";
// with a retryable code "relay rejected connection ({} retryable): {}"; else
// "relay rejected connection ({}): {}".
std::string describe_relay_rejection(std::string_view message,
                                     std::optional<protocol::RelayErrorCode> code);

// Reconnects until a connect succeeds, pausing min(2^min(n-1, 5), 30) s before the n-th attempt
// (n from 1, saturating); fails only with "cancelled by user".
platform::Awaitable<base::Result<RelayConnection>> prejoin_reconnect(
    const RelayConnectParams& params, platform::CtrlC& ctrl_c);

// The whole session: the entry, then session main's result unchanged.
platform::Awaitable<base::Status> run_session_entry(cli::TargetCommand target,
                                                    std::string relay_url,
                                                    SessionEntryServices services);

// One mirrored session of `target` through `relay` with the process's services and the
// desktop's channels, driven on the child's runtime. Requires the TLS client set-up to have run.
platform::Awaitable<base::Status> run_relay_session(platform::Runtime& runtime,
                                                    cli::TargetCommand target, std::string relay,
                                                    gui_bridge::GuiBridgeChannels bridge);

// How the start-up reaches the session; test programs pass a fake.
using RelaySessionRunner = std::function<platform::Awaitable<base::Status>(
    platform::Runtime& runtime, cli::TargetCommand target, std::string relay,
    gui_bridge::GuiBridgeChannels bridge)>;
// `run_relay_session` as a runner, wrapped where its awaitable is complete.
RelaySessionRunner default_relay_session_runner();

}  // namespace quillmox::relay_child
