// The relay child's pairing and secure frames without the session engine, for the fake app's
// interoperability test: it makes a pairing record, joins the relay room as the CLI, announces
// the link (OSC 9779 and the link file), admits the app by its proof and answers the app's
// messages over sealed frames. One line per event on standard output:
//   joined new|same            an app join was accepted (new or unchanged keys)
//   refused TEXT               an app join was refused
//   recv KIND                  a message was opened
//   bad TEXT                   a frame could not be opened
// Answers: `cli_metadata` after each join with new keys, the negotiated hello answer,
// `resume_accepted_v2` (up to date), `input_ack_v2` for each input, a heartbeat for a heartbeat.
// Usage: relay_cli_probe RELAY_URL PROJECT_DIR   (ends when the relay closes the socket)
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/command_line/session_kind.hpp"
#include "platform/runtime_tasks.hpp"
#include "relay_child/link/negotiation.hpp"
#include "pairing/pairing.hpp"
#include "pairing/pairing_link.hpp"
#include "relay_child/link/room_url.hpp"
#include "secure_channel/secure_frames.hpp"
#include "relay_child/link/secure_session_setup.hpp"
#include "relay_child/link/transport.hpp"
#include "platform/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace secure_channel = quillmox::secure_channel;
namespace relay_child = quillmox::relay_child;
namespace pairing = quillmox::pairing;
namespace protocol = quillmox::protocol;
namespace base = quillmox::base;

void say(const std::string& line) { std::cout << line << std::endl; }

struct Probe {
  quillmox::platform::Runtime* runtime = nullptr;
  std::filesystem::path project;
  std::shared_ptr<const secure_channel::SecureSession> session;
  relay_child::RelaySink sink;
  std::optional<secure_channel::SecureChannel> sending;
  std::optional<secure_channel::SecureChannel> receiving;
  std::optional<secure_channel::SessionKeys> keys;

  asio::awaitable<void> send(protocol::PlainMsg message) {
    auto frame =
        secure_channel::encode_secure_frame(*sending, protocol::Direction::kCliToApp,
                                            std::move(message), protocol::kRelayFrameMaxBytes);
    if (!frame) {
      say("bad " + frame.error().full_text());
      co_return;
    }
    auto op = relay_child::send_relay_frame(sink, std::move(*frame));
    auto sent = co_await std::move(op);
    if (!sent) say("bad " + sent.error().full_text());
  }

  asio::awaitable<void> on_join(const protocol::OuterFrame& frame) {
    auto joined = secure_channel::accept_app_peer_join(*session, frame);
    if (!joined) {
      say("refused " + joined.error().full_text());
      co_return;
    }
    if (!*joined) co_return;
    if (keys && *keys == **joined) {
      say("joined same");
      co_return;
    }
    keys = **joined;
    sending.emplace(session->room_id(), *keys);
    receiving.emplace(session->room_id(), *keys);
    say("joined new");
    auto sent = send(protocol::PlainMsg{protocol::CliMetadata{project.string(), std::nullopt}});
    co_await std::move(sent);
  }

  asio::awaitable<void> answer(const protocol::PlainMsg& message) {
    std::optional<protocol::PlainMsg> reply;
    if (const auto* hello = std::get_if<protocol::HelloV2>(&message.value)) {
      reply = std::visit([](auto answer) { return protocol::PlainMsg{std::move(answer)}; },
                         relay_child::negotiate_hello(*hello));
    } else if (std::holds_alternative<protocol::ResumeV2>(message.value)) {
      reply =
          protocol::PlainMsg{protocol::ResumeAcceptedV2{protocol::ResumeAcceptMode::kUpToDate, 0}};
    } else if (const auto* input = std::get_if<protocol::InputEventV2>(&message.value)) {
      reply = protocol::PlainMsg{protocol::InputAckV2{input->input_stream_id, input->input_seq}};
    } else if (std::holds_alternative<protocol::Heartbeat>(message.value)) {
      reply = protocol::PlainMsg{protocol::Heartbeat{}};
    }
    if (!reply) co_return;
    auto sent = send(std::move(*reply));
    co_await std::move(sent);
  }

  asio::awaitable<void> on_data(const protocol::OuterFrame& frame) {
    if (!receiving) co_return;
    auto outcome =
        secure_channel::accept_secure_data_frame(*receiving, protocol::Direction::kAppToCli, frame);
    if (auto* error = std::get_if<base::Error>(&outcome)) {
      say("bad " + error->full_text());
    } else if (std::holds_alternative<secure_channel::FrameSkipped>(outcome)) {
      say("bad skipped");
    } else if (auto* message = std::get_if<protocol::PlainMsg>(&outcome)) {
      say("recv " + std::string(message->kind_name()));
      auto answered = answer(*message);
      co_await std::move(answered);
    }
  }

  asio::awaitable<int> run(std::string relay_url) {
    auto kind = quillmox::cli::parse_session_kind("shell");
    auto pairing = pairing::new_pairing_session(relay_url, *kind);
    if (!pairing) co_return fail(pairing.error());
    auto secure = relay_child::new_secure_session(*pairing);
    if (!secure) co_return fail(secure.error());
    session = *secure;
    relay_child::RelayConnectParams params;
    params.room_url = relay_child::relay_room_ws_url(relay_url, pairing->room, "cli");
    params.secure_session = session;
    params.runtime = runtime;
    auto connect = relay_child::connect_relay(params);
    auto connection = co_await std::move(connect);
    if (!connection) co_return fail(connection.error());
    sink = std::move(connection->sink);
    const std::string link = pairing::format_pairing_url(*pairing);
    pairing::announce_pairing_link(link);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    // A test that waits for the file fails without it.
    (void)pairing::write_pairing_url_file(project, *kind, link);
    for (;;) {
      auto next = connection->stream.next();
      relay_child::RelayItem item = co_await std::move(next);
      if (item.kind == relay_child::RelayItemKind::kEndOfStream ||
          item.kind == relay_child::RelayItemKind::kReceiveError)
        break;
      if (item.kind != relay_child::RelayItemKind::kBinary) continue;
      auto frame = protocol::decode_outer_frame(item.bytes);
      if (!frame) continue;
      auto joined = on_join(*frame);
      co_await std::move(joined);
      auto handled = on_data(*frame);
      co_await std::move(handled);
    }
    co_return 0;
  }

  static int fail(const base::Error& error) {
    std::cerr << "probe: " << error.full_text() << "\n";
    return 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    std::cerr << "usage: relay_cli_probe RELAY_URL PROJECT_DIR\n";
    return 2;
  }
  auto runtime = quillmox::platform::Runtime::build({.workers = 1, .blocking_threads = 1});
  if (!runtime) return Probe::fail(runtime.error());
  Probe probe;
  probe.runtime = runtime->get();
  probe.project = argv[2];
  return (*runtime)->block_on(probe.run(argv[1]));
}
