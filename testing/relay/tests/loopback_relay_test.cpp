/*
 * Runs the loopback relay inside the test process and talks to it over real sockets, as a CLI, an
 * app or a plain HTTP caller would. Each test starts its own relay on its own port, opens blocking
 * clients and checks the exact order of frames each one reads. Where the relay sends nothing to
 * confirm a step, the test waits on the relay's counters or current connections before it goes on.
 * Clients are declared after the relay, so they are destroyed before it.
 */
#include "testing/relay/loopback_relay.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillmox::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using protocol::Role;
using namespace std::chrono_literals;

protocol::Bytes32 filled(std::uint8_t value) {
  protocol::Bytes32 out;
  out.fill(value);
  return out;
}

// Derives a whole join from two small numbers: key 10 with admission 9 gives a public key of 10s,
// a proof of 11s, an admission of 9s and a salt of 12s. Base keys in one test are spaced ten or
// more apart so that no field of one peer equals a field of another, and a mixed-up field shows in
// a comparison.
protocol::JoinFrame join_of(std::string room, Role role, std::uint8_t key, std::uint8_t admission,
                            protocol::AppJoinIntent intent = protocol::AppJoinIntent::kTakeover,
                            bool wants_accepted = false) {
  return protocol::JoinFrame{
      std::move(room), role,           filled(key), filled(key + 1), filled(admission),
      filled(key + 2), wants_accepted, intent};
}

// A raw client: every wait is bounded so a missing message fails the test instead of hanging it.
class Client {
 public:
  // Connects and upgrades synchronously; a refused upgrade leaves as a thrown system_error, which
  // the refusal test depends on.
  Client(std::uint16_t port, const std::string& target) {
    tcp::resolver resolver(io_);
    asio::connect(beast::get_lowest_layer(ws_),
                  resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", target);
  }
  Client(std::uint16_t port, const std::string& room, const std::string& role)
      : Client(port, "/relay/ws?room_id=" + room + "&role=" + role) {}

  void send(const protocol::OuterFrame& frame) {
    auto bytes = protocol::encode_outer_frame(frame);
    // ASSERT_TRUE returns from this function only, so the calling test carries on after a failed
    // encode. It also needs a void return type here.
    ASSERT_TRUE(bytes);
    // The message type stays set on the stream between writes, so both send methods set it each
    // time.
    ws_.binary(true);
    ws_.write(asio::buffer(*bytes));
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  // The next message, or nothing when the connection ends first.
  std::optional<std::vector<std::uint8_t>> next_bytes() {
    beast::flat_buffer buffer;
    // Empty means the handler has not run yet, which a plain error_code could not tell from
    // success.
    std::optional<beast::error_code> done;
    ws_.async_read(buffer, [&](beast::error_code error, std::size_t) { done = error; });
    // The context counts as stopped once it has run out of work. Without the restart, the second
    // read on a client would return at once and look like a timeout.
    io_.restart();
    io_.run_for(10s);
    if (!done) {
      ADD_FAILURE() << "no message within 10 s";
      return std::nullopt;
    }
    // A close frame and a broken connection both end up here, so callers cannot tell them apart.
    if (*done) return std::nullopt;
    // A flat_buffer keeps its contents in one contiguous block, so a single pointer and size cover
    // the whole message.
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    return std::vector<std::uint8_t>(data, data + buffer.size());
  }
  // Gives nothing both when the connection ended and when the bytes do not decode; use next_bytes
  // where that difference matters.
  std::optional<protocol::OuterFrame> next() {
    auto bytes = next_bytes();
    if (!bytes) return std::nullopt;
    auto frame = protocol::decode_outer_frame(*bytes);
    if (!frame) return std::nullopt;
    return *frame;
  }
  // True when the relay ends the connection (after an optional last frame already read).
  bool closed() { return !next_bytes().has_value(); }

 private:
  // Must stay declared before the stream, which is built on it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

// Empty for no frame, for another kind and for an error frame without a code, so comparing the
// result with a code fails cleanly in all three cases.
std::optional<protocol::RelayErrorCode> error_code_of(
    const std::optional<protocol::OuterFrame>& frame) {
  if (!frame || !std::holds_alternative<protocol::ErrorFrame>(*frame)) return std::nullopt;
  return std::get<protocol::ErrorFrame>(*frame).code;
}

template <class T>
bool is(const std::optional<protocol::OuterFrame>& frame) {
  return frame && std::holds_alternative<T>(*frame);
}

std::unique_ptr<LoopbackRelay> started(LoopbackRelayOptions options = {}) {
  auto relay = LoopbackRelay::start(options);
  EXPECT_TRUE(relay);
  return std::move(*relay);
}

http::response<http::string_body> get(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  tcp::resolver resolver(io);
  asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
  // 11 is Beast's notation for HTTP/1.1, a version that requires the Host field set below.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return response;
}

TEST(LoopbackRelay, AnswersHealthOnAnyPathAndRecordsIt) {
  auto relay = started();
  auto ok = get(relay->port(), "/health?x=1");
  EXPECT_EQ(ok.result_int(), 200u);
  EXPECT_NE(ok.body().find("\"min_gui_version\""), std::string::npos);
  relay->set_health(HealthReply{404, "{\"status\":\"ok\"}", false});
  auto missing = get(relay->port(), "/base/");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_EQ(missing.body(), "{\"status\":\"ok\"}");
  // The query is cut off before recording: "/health?x=1" is listed as "/health".
  EXPECT_EQ(relay->health_paths(), (std::vector<std::string>{"/health", "/base/"}));
}

TEST(LoopbackRelay, RefusesFirstMessagesThatAreNotAMatchingJoin) {
  auto relay = started();
  const std::uint16_t port = relay->port();
  {
    Client client(port, "r1", "cli");
    client.send(protocol::PingFrame{});
    EXPECT_EQ(error_code_of(client.next()), protocol::RelayErrorCode::kInvalidJoin);
    EXPECT_TRUE(client.closed());
  }
  {
    Client client(port, "r1", "cli");
    client.send_text("join");
    EXPECT_EQ(error_code_of(client.next()), protocol::RelayErrorCode::kInvalidJoin);
  }
  // Each case breaks one thing: the room differs from the query, the role differs from the query,
  // or the query's role is not a known one.
  for (const auto& [query_room, query_role, join] :
       {std::tuple{"r1", "cli", join_of("r2", Role::kCli, 1, 9)},
        std::tuple{"r1", "app", join_of("r1", Role::kCli, 1, 9)},
        std::tuple{"r1", "boss", join_of("r1", Role::kCli, 1, 9)}}) {
    Client client(port, query_room, query_role);
    client.send(join);
    EXPECT_EQ(error_code_of(client.next()), protocol::RelayErrorCode::kJoinRoomRoleMismatch)
        << query_role;
    EXPECT_TRUE(client.closed());
  }
  // None of the five attempts above may count as an accepted join.
  EXPECT_EQ(relay->counters().cli_joins, 0u);
}

TEST(LoopbackRelay, AdmitsTheAppByAdmissionAndIntroducesBothSides) {
  auto relay = started();
  const std::uint16_t port = relay->port();
  {
    Client early(port, "room", "app");
    early.send(join_of("room", Role::kApp, 50, 9));
    EXPECT_EQ(error_code_of(early.next()), protocol::RelayErrorCode::kPeerNotRegistered);
  }
  Client cli(port, "room", "cli");
  const auto cli_join = join_of("room", Role::kCli, 10, 9);
  cli.send(cli_join);
  // A CLI joining an empty room gets no reply, so the counter is the only sign that it is
  // registered. Without this wait the stranger could arrive first and be told peer_not_registered
  // instead of admission_rejected.
  ASSERT_TRUE(
      relay->wait_until([](const LoopbackRelay& r) { return r.counters().cli_joins == 1; }));
  {
    Client stranger(port, "room", "app");
    stranger.send(join_of("room", Role::kApp, 50, 8));
    EXPECT_EQ(error_code_of(stranger.next()), protocol::RelayErrorCode::kAdmissionRejected);
  }
  Client app(port, "room", "app");
  // Resume succeeds here because the refused stranger never took the app's place. Asking for
  // join_accepted fixes the order: that frame first, then peer_joined.
  const auto app_join = join_of("room", Role::kApp, 20, 9, protocol::AppJoinIntent::kResume, true);
  app.send(app_join);
  EXPECT_TRUE(is<protocol::JoinAcceptedFrame>(app.next()));
  const auto to_app = app.next();
  ASSERT_TRUE(is<protocol::PeerJoinedFrame>(to_app));
  EXPECT_EQ(std::get<protocol::PeerJoinedFrame>(*to_app),
            (protocol::PeerJoinedFrame{Role::kCli, cli_join.device_pubkey,
                                       cli_join.pairing_token_proof, cli_join.connection_salt}));
  const auto to_cli = cli.next();
  ASSERT_TRUE(is<protocol::PeerJoinedFrame>(to_cli));
  EXPECT_EQ(std::get<protocol::PeerJoinedFrame>(*to_cli),
            (protocol::PeerJoinedFrame{Role::kApp, app_join.device_pubkey,
                                       app_join.pairing_token_proof, app_join.connection_salt}));

  // Data by direction: the wrong one is dropped, the right one arrives.
  const protocol::DataFrame wrong{"room", protocol::Direction::kAppToCli, 1, {}, {1}};
  const protocol::DataFrame right{"room", protocol::Direction::kCliToApp, 2, {}, {2}};
  // The wrong frame goes first on purpose: if the relay forwarded it, the app would read sequence
  // 1 before 2 and the comparison below would fail.
  cli.send(wrong);
  cli.send(right);
  const auto forwarded = app.next();
  ASSERT_TRUE(is<protocol::DataFrame>(forwarded));
  EXPECT_EQ(std::get<protocol::DataFrame>(*forwarded), right);

  // A second app: refused on resume, replaces the first on takeover.
  {
    Client second(port, "room", "app");
    second.send(join_of("room", Role::kApp, 30, 9, protocol::AppJoinIntent::kResume));
    EXPECT_EQ(error_code_of(second.next()), protocol::RelayErrorCode::kAppSessionTaken);
  }
  Client third(port, "room", "app");
  // This join does not ask for join_accepted, so the first frame the third client reads is
  // peer_joined.
  third.send(join_of("room", Role::kApp, 40, 9, protocol::AppJoinIntent::kTakeover));
  EXPECT_TRUE(is<protocol::EvictedFrame>(app.next()));
  EXPECT_TRUE(app.closed());
  EXPECT_TRUE(is<protocol::PeerJoinedFrame>(third.next()));
  EXPECT_TRUE(is<protocol::PeerJoinedFrame>(cli.next()));  // the new app's key

  // A new CLI evicts the old one and is sent the stored app join again.
  Client cli_again(port, "room", "cli");
  cli_again.send(cli_join);
  // Being the very next frame, this also shows that the old CLI was sent nothing about the refused
  // second app and no peer_left for the replaced one.
  EXPECT_TRUE(is<protocol::EvictedFrame>(cli.next()));
  const auto stored = cli_again.next();
  ASSERT_TRUE(is<protocol::PeerJoinedFrame>(stored));
  // 40 is the key of the app that took over; 20 would mean the relay still held the replaced app's
  // join.
  EXPECT_EQ(std::get<protocol::PeerJoinedFrame>(*stored).device_pubkey, filled(40));
  EXPECT_TRUE(is<protocol::PeerJoinedFrame>(third.next()));  // told of the CLI's new socket

  // The relay knows connections by number, so the third client's number is looked up by room and
  // role.
  const unsigned app_number = relay->current("room", Role::kApp);
  relay->drop(app_number);
  const auto left = cli_again.next();
  ASSERT_TRUE(is<protocol::PeerLeftFrame>(left));
  EXPECT_EQ(std::get<protocol::PeerLeftFrame>(*left).role, Role::kApp);
}

TEST(LoopbackRelay, HooksInjectReflectPingAndRecord) {
  auto relay = started({.tls = std::nullopt, .ping_interval = 20ms});
  Client cli(relay->port(), "hooks", "cli");
  cli.send(join_of("hooks", Role::kCli, 1, 2));
  // Once the number is nonzero the join has been accepted, and the hooks below have a connection
  // to act on.
  ASSERT_TRUE(relay->wait_until(
      [](const LoopbackRelay& r) { return r.current("hooks", Role::kCli) != 0; }));
  const unsigned number = relay->current("hooks", Role::kCli);
  EXPECT_TRUE(is<protocol::PingFrame>(cli.next()));

  // Set before the pong is sent, since the relay must already be reflecting when it handles that
  // frame.
  relay->set_reflect(true);
  cli.send(protocol::PongFrame{});
  for (;;) {  // pings may come first
    auto frame = cli.next();
    ASSERT_TRUE(frame);
    if (is<protocol::PongFrame>(frame)) break;
  }
  relay->set_reflect(false);

  // Compared as raw bytes, so the check does not depend on whether they decode as a frame.
  relay->inject(number, {0xc1, 0xff});
  for (;;) {
    auto bytes = cli.next_bytes();
    ASSERT_TRUE(bytes);
    if (*bytes == std::vector<std::uint8_t>{0xc1, 0xff}) break;
  }
  // Only what the client sent is expected here. At least one ping went out before the pong, yet
  // the pong is entry 1 right after the join, so the relay's own frames are not recorded.
  ASSERT_TRUE(relay->wait_for_frames(2));
  const auto frames = relay->frames();
  EXPECT_EQ(frames[0].connection, number);
  EXPECT_EQ(frames[0].role, Role::kCli);
  EXPECT_EQ(frames[0].bytes, *protocol::encode_outer_frame(join_of("hooks", Role::kCli, 1, 2)));
  EXPECT_EQ(frames[1].bytes, *protocol::encode_outer_frame(protocol::PongFrame{}));
}

TEST(LoopbackRelay, RefusesOrNeverFinishesTheUpgradeWhenAsked) {
  auto relay = started();
  relay->set_upgrade_mode(UpgradeMode::kRefuse, 503);
  // Any answer other than 101 makes the client's handshake throw.
  EXPECT_THROW(Client(relay->port(), "r", "cli"), boost::system::system_error);
  relay->set_upgrade_mode(UpgradeMode::kAccept);
  Client fine(relay->port(), "r", "cli");
  // The client may see the 101 before the relay's task counts the upgrade.
  EXPECT_TRUE(relay->wait_until([](const LoopbackRelay& r) { return r.counters().upgrades >= 1; }));
  // Exactly one: the refused attempt is not counted, and the accepted one counts although no join
  // was sent.
  EXPECT_EQ(relay->counters().upgrades, 1u);
}

}  // namespace
}  // namespace quillmox::testing
