/*
 * Takes a target command through a compatibility gate, the preparation of a pairing, the first
 * connect, the saving and announcing of the link and the wait for the app, then hands the joined
 * connection to session main. The connect parameters are built once and shared by the first
 * connect, the reconnects before the join and the hand-over, which keeps the room and secure
 * session the same across connections. Connects and stream reads are raced against Ctrl-C and come
 * back in two layers: an outer optional that is empty on Ctrl-C, and inside it the value or error
 * of the work itself.
 */
#include "relay_child/session/admission.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "base/white_space.hpp"
#include "cli/command_line/locale.hpp"
#include "platform/ctrl_c.hpp"
#include "relay_child/common/log.hpp"
#include "pairing/pairing_link.hpp"
#include "relay_child/link/room_url.hpp"
#include "secure_channel/secure_frames.hpp"
#include "relay_child/link/secure_session_setup.hpp"
#include "stores/recent_store.hpp"
#include "platform/race.hpp"
#include "platform/random.hpp"

namespace quillmox::relay_child {
namespace {

namespace asio = boost::asio;
using LogLine = std::function<void(std::string_view level, std::string message)>;

void log_to_session_log(std::string_view level, std::string message) {
  log_message(level, message);
}

// The task's value, or none when Ctrl-C came first.
template <class T>
asio::awaitable<std::optional<T>> unless_ctrl_c(platform::CtrlC& ctrl_c, asio::awaitable<T> task) {
  // The order of the arguments fixes the meaning of the index below: 0 is the task, 1 is Ctrl-C.
  // Swapping them would turn finished work into a cancellation.
  auto raced = platform::race(std::move(task), ctrl_c.pressed());
  auto winner = co_await std::move(raced);
  if (winner.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(winner));
}

// True when the pause ran out before Ctrl-C.
asio::awaitable<bool> pause_unless_ctrl_c(platform::CtrlC& ctrl_c, asio::awaitable<void> pause) {
  auto raced = platform::race(std::move(pause), ctrl_c.pressed());
  auto winner = co_await std::move(raced);
  co_return winner.index() == 0;
}

// One source for the cancellation error, so the connect, the wait for the app and the reconnect
// pauses all end with the same text.
base::Error cancelled() { return base::Error(std::string(kCancelledByUser)); }

std::string version_or_unknown(const std::optional<std::string>& version) {
  return version ? *version : std::string("unknown");
}

// Tells the log whether a proof or salt came with a join without writing its value there.
std::string presence(bool present) { return present ? "present" : "absent"; }

// Waits for the app's valid join on the current connection, reconnecting when it closes.
asio::awaitable<base::Result<secure_channel::SessionKeys>> wait_for_app(
    RelayConnection& connection, const RelayConnectParams& params, platform::CtrlC& ctrl_c,
    const LogLine& log) {
  for (;;) {
    auto next = unless_ctrl_c(ctrl_c, connection.stream.next());
    std::optional<RelayItem> item = co_await std::move(next);
    // Empty here means Ctrl-C, not the end of the stream: a closed or failed stream arrives as an
    // item of another kind and is handled below.
    if (!item) co_return base::fail(cancelled());
    if (item->kind == RelayItemKind::kText || item->kind == RelayItemKind::kControl) continue;
    // Text and control items were skipped above, so whatever is not binary here counts as the end
    // of this connection.
    if (item->kind != RelayItemKind::kBinary) {
      log("WARN",
          "relay transport closed before app joined; reconnecting and keeping pairing QR active");
      auto reconnect = prejoin_reconnect(params, ctrl_c);
      auto reconnected = co_await std::move(reconnect);
      if (!reconnected) co_return tl::unexpected(std::move(reconnected).error());
      // `connection` is the caller's object, so the replacement is also what gets handed to
      // session main after the join.
      connection = std::move(*reconnected);
      continue;
    }
    auto frame = protocol::decode_outer_frame(item->bytes);
    if (!frame) co_return base::fail("failed to decode relay frame", std::move(frame).error());
    // An error frame from the relay ends the wait with its reason; unlike a closed transport it
    // does not lead to a reconnect, even when its code is retryable.
    if (const auto* error = std::get_if<protocol::ErrorFrame>(&*frame)) {
      co_return base::fail(describe_relay_rejection(error->message, error->code));
    }
    if (const auto* joined = std::get_if<protocol::PeerJoinedFrame>(&*frame)) {
      // Logged before the join is checked, so a join that is then refused still leaves a trace.
      log("DEBUG",
          "received peer_joined role=" + std::string(secure_channel::role_display(joined->role)) +
              " proof=" + presence(joined->pairing_token_proof.has_value()) +
              " salt=" + presence(joined->connection_salt.has_value()));
    }
    // Three outcomes: an error ends the session, an empty optional means this frame admitted
    // nobody and the loop reads on, and a value holds the session keys. The double dereference
    // below unwraps the result first, then the optional.
    auto admitted = accept_app_peer_join(*params.secure_session, *frame);
    if (!admitted) co_return tl::unexpected(std::move(admitted).error());
    if (*admitted) co_return **admitted;
  }
}

// Everything up to the first joined connection; the record is saved only once it stands.
struct PreparedSession {
  std::filesystem::path project;
  pairing::PairingSession pairing;
  std::filesystem::path record_path;
  std::shared_ptr<const secure_channel::SecureSession> secure_session;
  // Shared rather than owned, because the hand-over passes the same parameters on to session main.
  std::shared_ptr<RelayConnectParams> connect_params;
};

// Works without the network and without saving the pairing record. The project directory comes
// first because the log is opened for it, and the first failing step returns its error and skips
// the rest.
base::Result<PreparedSession> prepare_session(const cli::TargetCommand& target,
                                              const std::string& relay_url,
                                              const SessionEntryServices& services) {
  QM_TRY_ASSIGN(std::filesystem::path project, pairing::resolve_project_dir(target.project));
  services.init_log(project);
  QM_TRY_ASSIGN(pairing::PairingSession pairing,
                pairing::new_pairing_session(relay_url, target.kind, services.random));
  std::filesystem::path record_path = pairing::pairing_session_path(project, target.kind);
  // Must be built before `pairing` is moved into the returned struct, as it reads the room from
  // it.
  std::string room_url = relay_room_ws_url(relay_url, pairing.room, "cli");
  QM_TRY_ASSIGN(std::shared_ptr<const secure_channel::SecureSession> secure_session,
                new_secure_session(pairing, services.random));
  auto params = std::make_shared<RelayConnectParams>();
  params->room_url = std::move(room_url);
  params->secure_session = secure_session;
  params->timings = services.timings;
  params->log = services.log;
  params->runtime = services.runtime;
  return PreparedSession{std::move(project), std::move(pairing), std::move(record_path),
                         std::move(secure_session), std::move(params)};
}

// Says that the target program was not started and keeps the connect error as the cause.
base::Error initial_connection_error(const cli::TargetCommand& target, base::Error cause) {
  return base::Error("initial relay connection failed; " + target.program +
                         " was not started. Start or check the relay, then run quillmox again",
                     std::move(cause));
}

}  // namespace

// The returned callbacks hold `runtime` by reference, so it must outlive the services and the
// session they run.
SessionEntryServices default_session_entry_services(platform::Runtime& runtime,
                                                    gui_bridge::GuiBridgeChannels bridge) {
  SessionEntryServices services;
  services.runtime = &runtime;
  services.check_compatibility = [&runtime](std::string relay_url) {
    return pairing::compatibility::check_relay_compatibility(runtime, std::move(relay_url));
  };
  services.random = platform::fill_random;
  // The log tells stderr itself when it is off.
  services.init_log = [](const std::filesystem::path& project) { (void)init_cli_log(project); };
  services.log = log_to_session_log;
  // Reads `bridge` before the `run_main` capture below moves it away; the two must keep this
  // order.
  services.reporting = relay_reporting(bridge.relay_state);
  services.record_recent = stores::record_recent_session_or_warn;
  services.run_main = [&runtime, bridge = std::move(bridge)](RelayHandover handover) {
    SessionMainSettings settings;
    // Copied, not moved: the capture is const inside this lambda.
    settings.bridge = bridge;
    return run_relay_session_main(runtime, std::move(handover), std::move(settings));
  };
  return services;
}

std::string upgrade_message(const pairing::compatibility::CompatibilityIssue& issue, bool chinese) {
  // Any other action falls through to the CLI message. With "upgrade_server", server version 0.1.0
  // and reason "too old", the English text is "Upgrade the relay server: 0.1.0 (too old)".
  if (issue.action == "upgrade_server") {
    const char* label = chinese ? "请升级 relay server" : "Upgrade the relay server";
    return std::string(label) + ": " + issue.server_version + " (" + issue.reason + ")";
  }
  const char* label = chinese ? "请升级 quillmox CLI" : "Upgrade quillmox CLI";
  return std::string(label) + ": quillmox CLI " + std::string(pairing::compatibility::kCliVersion) +
         " requires at least " + version_or_unknown(issue.min_cli_version) + " (server " +
         issue.server_version + ")";
}

std::string describe_relay_rejection(std::string_view message,
                                     std::optional<protocol::RelayErrorCode> code) {
  if (!code) return "relay rejected connection: " + std::string(message);
  const std::string name(protocol::wire_name(*code));
  // The leading space belongs to the word, so a code named `x` gives "(x retryable)" or just
  // "(x)".
  const char* retryable = relay_error_retryable(name) ? " retryable" : "";
  return "relay rejected connection (" + name + retryable + "): " + std::string(message);
}

asio::awaitable<base::Result<RelayConnection>> prejoin_reconnect(const RelayConnectParams& params,
                                                                 platform::CtrlC& ctrl_c) {
  // Parameters may come without a log function, and calling an empty `std::function` would throw.
  const LogLine log = params.log ? params.log : LogLine(log_to_session_log);
  std::uint32_t attempt = 1;
  for (;;) {
    // The pause comes before the connect, so even the first attempt waits: 1, 2, 4, 8 and 16 s
    // before attempts 1 to 5, then 30 s before each later one.
    auto pause =
        pause_unless_ctrl_c(ctrl_c, params.timings.pause(relay_reconnect_backoff(attempt)));
    if (!co_await std::move(pause)) co_return base::fail(cancelled());
    auto connect = unless_ctrl_c(ctrl_c, connect_relay(params));
    auto connected = co_await std::move(connect);
    // The outer optional is empty on Ctrl-C; a failed connect is a present value holding an error,
    // which is logged below and retried.
    if (!connected) co_return base::fail(cancelled());
    if (*connected) {
      log("INFO", "reconnected to relay while waiting for app join");
      co_return std::move(**connected);
    }
    log("WARN", "relay reconnect attempt " + std::to_string(attempt) +
                    " failed before app join: " + connected->error().full_text());
    // Stops at the maximum, since wrapping to 0 would leave the range that starts at 1 and restart
    // the backoff.
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
  }
}

// The order carries the guarantees: nothing is saved or announced before the relay connection
// stands, and session main does not run before the app is admitted. The function members of
// `services` are called without a check for emptiness, so a hand-built set must fill them.
asio::awaitable<base::Status> run_session_entry(cli::TargetCommand target, std::string relay_url,
                                                SessionEntryServices services) {
  // Caught from here to the end of the session: after the hand-over a SIGINT does nothing
  // (the console may be raw then, and must be restored by the session, not left so).
  platform::CtrlC ctrl_c(co_await asio::this_coro::executor);
  const bool chinese = cli::locale_is_chinese(services.env);
  if (base::trim_white_space(target.program).empty())
    co_return base::fail("target command cannot be empty");

  auto check = services.check_compatibility(relay_url);
  const pairing::compatibility::CliCompatibilityVerdict verdict = co_await std::move(check);
  // Only this verdict stops the session; any other kind goes on. It must come with an `issue`,
  // which is dereferenced here.
  if (verdict.kind == pairing::compatibility::CliCompatibilityVerdict::Kind::kIncompatible) {
    co_return base::fail(upgrade_message(*verdict.issue, chinese));
  }

  auto prepared = prepare_session(target, relay_url, services);
  if (!prepared) co_return tl::unexpected(std::move(prepared).error());
  // Refers into the object that `prepared` shares, so `prepared` must live through the waits that
  // use it.
  const RelayConnectParams& params = *prepared->connect_params;

  // The first connect gets one attempt and its failure ends the session; retries with a backoff
  // begin only once a connection has stood and closed.
  auto first = unless_ctrl_c(ctrl_c, connect_relay(params));
  auto connected = co_await std::move(first);
  if (!connected) co_return base::fail(cancelled());
  if (!*connected)
    co_return base::fail(initial_connection_error(target, std::move(*connected).error()));
  RelayConnection connection = std::move(**connected);

  if (auto saved =
          pairing::save_pairing_session(prepared->project, prepared->record_path, prepared->pairing,
                                        [&](std::string_view level, std::string_view message) {
                                          services.log(level, std::string(message));
                                        });
      !saved) {
    // Without a saved record the session ends here, before any link is shown.
    co_return saved;
  }
  services.log("INFO", "secure pairing URL:");
  const std::string link = pairing::format_pairing_url(prepared->pairing);
  pairing::announce_pairing_link(link, services.announce_to);
  // The link is announced on the terminal either way; without its file the desktop cannot show it.
  if (base::Status written =
          pairing::write_pairing_url_file(prepared->project, target.kind, link, services.env);
      !written) {
    // Only a warning, unlike a failed save of the record: the session goes on to wait for the app.
    services.log("WARN", "failed to write the pairing link file: " + written.error().full_text());
  }

  // May replace `connection` while waiting, so it must not be moved or used elsewhere until the
  // wait has ended.
  auto waiting = wait_for_app(connection, params, ctrl_c, services.log);
  auto keys = co_await std::move(waiting);
  if (!keys) co_return tl::unexpected(std::move(keys).error());

  report_secure_session_established(services.reporting);
  // Reached only after the app was admitted, so a cancelled or refused session is not recorded as
  // recent.
  services.record_recent(target);
  RelayHandover handover = make_relay_handover(
      std::move(connection), target, prepared->secure_session, prepared->connect_params, *keys);
  auto running = services.run_main(std::move(handover));
  // Awaited here rather than returned to the caller as a task, which keeps this frame, and
  // `ctrl_c` with it, alive until session main ends.
  co_return co_await std::move(running);
}

asio::awaitable<base::Status> run_relay_session(platform::Runtime& runtime,
                                                cli::TargetCommand target, std::string relay,
                                                gui_bridge::GuiBridgeChannels bridge) {
  auto session = run_session_entry(std::move(target), std::move(relay),
                                   default_session_entry_services(runtime, std::move(bridge)));
  co_return co_await std::move(session);
}

RelaySessionRunner default_relay_session_runner() { return run_relay_session; }

}  // namespace quillmox::relay_child
