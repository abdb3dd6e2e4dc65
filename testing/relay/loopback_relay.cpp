#include "testing/relay/loopback_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace quillmox::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using protocol::Role;

namespace {

// With this token an operation hands back its error code as a tuple element instead of throwing,
// so every co_await below can test or ignore it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A larger incoming message makes the read fail, which ends that peer's loop.
constexpr std::size_t kMessageMax = 1048576;

// One upgraded connection's socket, whatever the transport under it.
class PeerSocket {
 public:
  virtual ~PeerSocket() = default;
  // The bytes are taken by reference, so the caller must keep them alive until the write
  // completes; drain does so by holding the message in its own frame.
  virtual asio::awaitable<beast::error_code> write(const std::vector<std::uint8_t>& bytes,
                                                   bool binary) = 0;
  virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer, bool& binary) = 0;
  virtual asio::awaitable<void> close() = 0;
  // Cuts the TCP connection with no WebSocket close handshake, so the other end sees an abrupt
  // loss.
  virtual void drop() = 0;
};

// Hides whether the stream is plain TCP or TLS, so rooms and the send queue can treat both alike.
template <class Stream>
class WsPeerSocket final : public PeerSocket {
 public:
  explicit WsPeerSocket(websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  asio::awaitable<beast::error_code> write(const std::vector<std::uint8_t>& bytes,
                                           bool binary) override {
    // The text or binary choice is a setting of the stream that applies to the next message, so it
    // must be set before the write starts.
    ws_.binary(binary);
    auto op = ws_.async_write(asio::buffer(bytes), kTuple);
    auto [error, written] = co_await std::move(op);
    co_return error;
  }
  asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer, bool& binary) override {
    auto op = ws_.async_read(buffer, kTuple);
    auto [error, read] = co_await std::move(op);
    // The message type is known once the read has finished, so this must follow the await.
    binary = ws_.got_binary();
    co_return error;
  }
  asio::awaitable<void> close() override {
    auto op = ws_.async_close(websocket::close_code::normal, kTuple);
    auto [error] = co_await std::move(op);
    // A failed close handshake falls back to cutting the connection, so the socket does not
    // linger.
    if (error) drop();
  }
  void drop() override {
    beast::error_code ignored;
    // Errors are ignored because the other end may have gone already.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  websocket::stream<Stream> ws_;
};

struct Outgoing {
  std::vector<std::uint8_t> bytes;
  bool binary = true;
  // Starts the close handshake once this message is written, so a refusal or eviction notice gets
  // out before the socket shuts.
  bool close_after = false;
};

// An encoding error gives an empty vector rather than an error.
std::vector<std::uint8_t> encoded(const protocol::OuterFrame& frame) {
  auto bytes = protocol::encode_outer_frame(frame);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// Finds the first pair with this key and does no percent decoding. For "room_id=ab&role=cli" and
// the key "role", the first pair does not match, 11 characters are removed, and "role=cli" gives
// "cli". A key without '=' gives an empty string, and an absent key gives nullopt.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

// The queue, the flags and the socket belong to the io thread and are used without the mutex.
// Coroutines hold the peer by shared_ptr, so it outlives its removal from the maps.
struct Peer {
  Peer(asio::io_context& io, unsigned number) : number(number), stall_wake(io) {}
  unsigned number;
  Role role = Role::kCli;
  std::string room;
  std::unique_ptr<PeerSocket> socket;
  std::deque<Outgoing> outgoing;
  // True while a drain coroutine is running for this peer; it keeps a second writer from starting.
  bool writing = false;
  bool gone = false;
  bool stalled = false;
  // Serves as a wake-up signal, not a clock: the read loop waits on it with no real expiry, and
  // cancelling it resumes the loop.
  asio::steady_timer stall_wake;
};

// The stored joins outlast their peers: leave() resets the two pointers but keeps the joins.
// Whenever `cli` is set, `cli_join` is set too, and admit_app relies on that.
struct Room {
  std::shared_ptr<Peer> cli;
  std::shared_ptr<Peer> app;
  std::optional<protocol::JoinFrame> cli_join;
  std::optional<protocol::JoinFrame> app_join;
};

// The members from `health` down are shared between the io thread and test threads, guarded by the
// mutex. `options` and `tls` are set before the thread starts and then just read.
struct LoopbackRelay::Impl {
  explicit Impl(LoopbackRelayOptions options) : options(std::move(options)) {}

  LoopbackRelayOptions options;
  asio::io_context io;  // first: outlives every socket below
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint64_t events = 0;  // counts every change, so a waiter misses none
  HealthReply health;
  std::vector<std::string> paths;
  UpgradeMode upgrade = UpgradeMode::kAccept;
  unsigned refuse_status = 403;
  bool reflect = false;
  std::vector<RecordedFrame> frames;
  RelayCounters counters;
  std::map<std::string, Room> rooms;
  std::map<unsigned, std::shared_ptr<Peer>> peers;  // upgraded and still open
  std::string latest_room;                          // of the latest accepted join

  // Runs `f` under the mutex, then counts an event and wakes the waiters, even when `f` only
  // reads. The mutex is not recursive, so `f` must not call anything that locks it again. The
  // result is returned by value, so no reference to guarded state escapes.
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex);
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      notify_locked();
    } else {
      auto out = f();
      notify_locked();
      return out;
    }
  }
  // The caller must hold the mutex; otherwise a waiter could check the count, miss this change and
  // go to sleep.
  void notify_locked() {
    ++events;
    changed.notify_all();
  }

  // Io thread only, never under the mutex: the observer may take its time.
  void observe(RelayEvent event) const {
    if (options.observer) options.observer(event);
  }

  // Io thread only: queues one message; one writer per socket drains the queue in order.
  void send(const std::shared_ptr<Peer>& peer, Outgoing message) {
    // A null peer is allowed, so callers can pass the other side of a room without checking that
    // it is there.
    if (!peer || peer->gone) return;
    peer->outgoing.push_back(std::move(message));
    // The running drain looks at the queue again after each write, so it picks this message up. A
    // WebSocket stream allows one write at a time.
    if (peer->writing) return;
    peer->writing = true;
    asio::co_spawn(io, drain(peer), asio::detached);
  }
  void send_frame(const std::shared_ptr<Peer>& peer, const protocol::OuterFrame& frame,
                  bool close_after = false) {
    send(peer, Outgoing{encoded(frame), true, close_after});
  }

  // Takes the shared_ptr by value so that the peer stays alive in the coroutine frame while a
  // write is pending.
  static asio::awaitable<void> drain(std::shared_ptr<Peer> peer) {
    while (!peer->outgoing.empty() && !peer->gone) {
      // Moved out before the await, because send() may append to the queue while the write is in
      // progress.
      Outgoing message = std::move(peer->outgoing.front());
      peer->outgoing.pop_front();
      auto write = peer->socket->write(message.bytes, message.binary);
      const beast::error_code error = co_await std::move(write);
      if (error) break;
      if (message.close_after) {
        auto close = peer->socket->close();
        co_await std::move(close);
        break;
      }
    }
    peer->writing = false;
  }

  // Queues the error and the close but does not mark the peer gone; its read loop carries on until
  // the socket ends, and leave() then cleans up.
  void refuse(const std::shared_ptr<Peer>& peer, protocol::RelayErrorCode code,
              std::string message) {
    send_frame(peer, protocol::ErrorFrame{std::move(message), code}, true);
  }

  void record(const Peer& peer, bool binary, const beast::flat_buffer& buffer) {
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    RecordedFrame frame{peer.number, peer.role, binary, {data, data + buffer.size()}};
    // The observer runs before the frame is stored and outside the mutex. The pointer it gets
    // refers to a local that is moved away just below, so it is valid only during the call.
    if (options.observer)
      observe(RelayEvent{RelayEvent::Kind::kFrame, peer.number, {}, peer.room, peer.role, &frame});
    locked([&] { frames.push_back(std::move(frame)); });
  }

  // The first message of a connection; false when it was refused.
  bool admit(const std::shared_ptr<Peer>& peer, bool binary, const beast::flat_buffer& buffer,
             std::optional<Role> query_role) {
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    auto frame = protocol::decode_outer_frame(std::span<const std::uint8_t>(data, buffer.size()));
    // A text message, undecodable bytes and any other kind of frame are all refused in the same
    // way.
    if (!binary || !frame || !std::holds_alternative<protocol::JoinFrame>(*frame)) {
      refuse(peer, protocol::RelayErrorCode::kInvalidJoin, "first message must be a join");
      return false;
    }
    const auto& join = std::get<protocol::JoinFrame>(*frame);
    // The join must repeat what the URL said. A URL with a missing or unknown role leaves
    // `query_role` empty and is refused here, whatever the join says.
    if (join.room_id != peer->room || !query_role || join.role != *query_role) {
      refuse(peer, protocol::RelayErrorCode::kJoinRoomRoleMismatch,
             "join does not match the room and role");
      return false;
    }
    // Held across the whole admission, so a test sees the room either before or after the join.
    // The admit functions must therefore not lock; sending from them just queues.
    std::lock_guard lock(mutex);
    const bool admitted = join.role == Role::kCli ? admit_cli(peer, join) : admit_app(peer, join);
    if (admitted) latest_room = peer->room;
    notify_locked();
    return admitted;
  }

  // Builds what the other side is told about a join; the relay admission value and the join intent
  // are not passed on.
  static protocol::PeerJoinedFrame announcement(const protocol::JoinFrame& join) {
    return protocol::PeerJoinedFrame{join.role, join.device_pubkey, join.pairing_token_proof,
                                     join.connection_salt};
  }

  // The newest CLI wins: an earlier one is told it was evicted and closed. When that old socket
  // later leaves, leave() compares pointers and does not disturb the new holder.
  bool admit_cli(const std::shared_ptr<Peer>& peer, const protocol::JoinFrame& join) {
    Room& room = rooms[peer->room];
    if (room.cli) send_frame(room.cli, protocol::EvictedFrame{}, true);
    room.cli = peer;
    room.cli_join = join;
    ++counters.cli_joins;
    // Uses the stored join, not the app's presence, so a CLI that reconnects hears of the last
    // admitted app even if that app has left.
    if (room.app_join) send_frame(peer, announcement(*room.app_join));
    if (room.app) send_frame(room.app, announcement(join));
    return true;
  }

  // An app can enter only while a CLI is present, and its admission value must equal the one in
  // that CLI's join. Each refusal returns before the room is changed.
  bool admit_app(const std::shared_ptr<Peer>& peer, const protocol::JoinFrame& join) {
    auto found = rooms.find(peer->room);
    if (found == rooms.end() || !found->second.cli) {
      refuse(peer, protocol::RelayErrorCode::kPeerNotRegistered, "no cli in this room");
      return false;
    }
    Room& room = found->second;
    if (join.relay_admission != room.cli_join->relay_admission) {
      refuse(peer, protocol::RelayErrorCode::kAdmissionRejected, "admission rejected");
      return false;
    }
    if (room.app) {
      // A resuming app gives way to the current holder, while any other intent evicts it.
      if (join.app_join_intent == protocol::AppJoinIntent::kResume) {
        refuse(peer, protocol::RelayErrorCode::kAppSessionTaken, "another app holds this room");
        return false;
      }
      send_frame(room.app, protocol::EvictedFrame{}, true);
    }
    room.app = peer;
    room.app_join = join;
    ++counters.app_joins;
    // Queued before the CLI's announcement, so an app that supports this frame reads its
    // acceptance first.
    if (join.supports_join_accepted) send_frame(peer, protocol::JoinAcceptedFrame{});
    send_frame(room.cli, announcement(join));
    send_frame(peer, announcement(*room.cli_join));
    return true;
  }

  void forward(const std::shared_ptr<Peer>& peer, bool binary, const beast::flat_buffer& buffer) {
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    // Copied because the queued write outlives the caller's buffer.
    std::vector<std::uint8_t> bytes(data, data + buffer.size());
    std::shared_ptr<Peer> other;
    bool echo = false;
    {
      std::lock_guard lock(mutex);
      echo = reflect;
      Room& room = rooms[peer->room];
      other = peer->role == Role::kCli ? room.app : room.cli;
    }
    // The echo comes before all the checks below, so text messages and undecodable bytes are
    // reflected as well.
    if (echo) send(peer, Outgoing{bytes, binary, false});
    if (!binary) return;
    auto frame = protocol::decode_outer_frame(bytes);
    if (!frame || !std::holds_alternative<protocol::DataFrame>(*frame)) return;
    const auto expected =
        peer->role == Role::kCli ? protocol::Direction::kCliToApp : protocol::Direction::kAppToCli;
    // A frame that claims the other side's direction is dropped without an error. The received
    // bytes go out as they came, not re-encoded, and send() ignores them when the other side is
    // absent.
    if (std::get<protocol::DataFrame>(*frame).direction == expected)
      send(other, Outgoing{std::move(bytes), true, false});
  }

  void leave(const std::shared_ptr<Peer>& peer) {
    // Set first, so that send(), drain and the ping loop stop using this peer.
    peer->gone = true;
    observe(
        RelayEvent{RelayEvent::Kind::kClosed, peer->number, {}, peer->room, peer->role, nullptr});
    std::lock_guard lock(mutex);
    peers.erase(peer->number);
    ++counters.closed;
    Room& room = rooms[peer->room];
    // An evicted or refused peer matches neither pointer, so its departure leaves the room's
    // holders alone and sends no notice.
    if (room.cli == peer) {
      room.cli.reset();
      send_frame(room.app, protocol::PeerLeftFrame{Role::kCli});
    } else if (room.app == peer) {
      room.app.reset();
      send_frame(room.cli, protocol::PeerLeftFrame{Role::kApp});
    }
    notify_locked();
  }

  // The flag is checked once per interval, so this coroutine can keep a departed peer alive for up
  // to one more interval; the ping it then tries to send is discarded by send().
  asio::awaitable<void> ping_loop(std::shared_ptr<Peer> peer) {
    asio::steady_timer timer(io);
    while (!peer->gone) {
      timer.expires_after(options.ping_interval);
      auto wait = timer.async_wait(kTuple);
      co_await std::move(wait);
      send_frame(peer, protocol::PingFrame{});
    }
  }

  // Suspends the caller for the relay's lifetime, which keeps its socket open and silent.
  asio::awaitable<void> hold_forever() {
    asio::steady_timer hold(io, asio::steady_timer::time_point::max());
    auto wait = hold.async_wait(kTuple);
    co_await std::move(wait);
  }

  // `query` points into a string owned by serve(), which awaits this coroutine and so keeps the
  // text alive.
  template <class Stream>
  asio::awaitable<void> run_room_socket(websocket::stream<Stream> ws, unsigned number,
                                        std::string_view query) {
    auto peer = std::make_shared<Peer>(io, number);
    peer->room = query_value(query, "room_id").value_or("");
    const auto role_text = query_value(query, "role");
    std::optional<Role> query_role;
    if (role_text == "cli") query_role = Role::kCli;
    if (role_text == "app") query_role = Role::kApp;
    // The fallback merely gives events and records a role to show; admit() still refuses a peer
    // whose URL role was not recognised.
    peer->role = query_role.value_or(Role::kCli);
    peer->socket = std::make_unique<WsPeerSocket<Stream>>(std::move(ws));
    // Registered before the join, so a test can already drop, stall or inject on a socket that has
    // not joined.
    locked([&] {
      ++counters.upgrades;
      peers[number] = peer;
    });
    observe(RelayEvent{RelayEvent::Kind::kUpgrade, number, {}, peer->room, peer->role, nullptr});

    bool admitted = false;
    for (bool first = true;; first = false) {
      // Checked between reads, so a read already waiting when the stall is set still delivers one
      // message. The loop tests the flag again after each wake-up, in case the stall was renewed
      // meanwhile.
      while (peer->stalled) {
        peer->stall_wake.expires_at(asio::steady_timer::time_point::max());
        auto wait = peer->stall_wake.async_wait(kTuple);
        co_await std::move(wait);
      }
      beast::flat_buffer buffer;
      bool binary = true;
      auto read = peer->socket->read(buffer, binary);
      if (const beast::error_code error = co_await std::move(read)) break;
      if (first) {
        // Recorded once the room knows the peer: a test that saw the join may address it at once.
        admitted = admit(peer, binary, buffer, query_role);
        record(*peer, binary, buffer);
        if (!admitted) continue;  // the refusal closes the socket; the next read ends
        // An interval of zero turns pings off, and refused peers get none.
        if (options.ping_interval.count() > 0) asio::co_spawn(io, ping_loop(peer), asio::detached);
        continue;
      }
      record(*peer, binary, buffer);
      // Whatever a refused peer sends before its socket closes is recorded but not passed on.
      if (admitted) forward(peer, binary, buffer);
    }
    leave(peer);
  }

  // Handles one request per connection. An upgrade request whose path ends in "/ws" goes to the
  // room code; everything else gets the health reply, whatever its path.
  template <class Stream>
  asio::awaitable<void> serve(Stream stream, unsigned number) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto read = http::async_read(stream, buffer, request, kTuple);
    auto [read_error, read_bytes] = co_await std::move(read);
    if (read_error) co_return;
    const std::string target(request.target());
    // For "/relay/ws?room_id=ab" the mark is at 9, giving the path "/relay/ws" and the query
    // "room_id=ab". Without a mark the path is the whole target and the query is empty.
    const std::size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);

    if (websocket::is_upgrade(request) && path.ends_with("/ws")) {
      // Both values are read under one lock, so a status always goes with the mode it was set
      // with.
      const auto [mode, status] = locked([&] { return std::pair(upgrade, refuse_status); });
      if (mode == UpgradeMode::kNeverFinish) {
        auto hold = hold_forever();
        co_await std::move(hold);
        co_return;
      }
      if (mode == UpgradeMode::kRefuse) {
        observe(
            RelayEvent{RelayEvent::Kind::kRefusedUpgrade, number, path, {}, Role::kCli, nullptr});
        auto respond = respond_plain(stream, status, "refused", request.version());
        co_await std::move(respond);
        co_return;
      }
      websocket::stream<Stream> ws(std::move(stream));
      ws.read_message_max(kMessageMax);
      // The request has been read already, so it is handed over for Beast to answer instead of
      // waiting for another one.
      auto accept = ws.async_accept(request, kTuple);
      auto [accept_error] = co_await std::move(accept);
      if (accept_error) co_return;
      auto room = run_room_socket(std::move(ws), number, query);
      co_await std::move(room);
      co_return;
    }

    // The path is stored before a possible stall, so a test can see a request that will get no
    // answer.
    const HealthReply reply = locked([&] {
      paths.push_back(path);
      return health;
    });
    observe(RelayEvent{RelayEvent::Kind::kHealth, number, path, {}, Role::kCli, nullptr});
    if (reply.stall) {
      auto hold = hold_forever();
      co_await std::move(hold);
      co_return;
    }
    auto respond = respond_plain(stream, reply.status, reply.body, request.version());
    co_await std::move(respond);
  }

  template <class Stream>
  asio::awaitable<void> respond_plain(Stream& stream, unsigned status, std::string body,
                                      unsigned version) {
    http::response<http::string_body> response{static_cast<http::status>(status), version};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = std::move(body);
    // Must come after the body is set, since it derives the length header from it.
    response.prepare_payload();
    auto write = http::async_write(stream, response, kTuple);
    co_await std::move(write);
    beast::error_code ignored;
    // Ends the sending side so the client sees the end of the response; the socket itself closes
    // when the caller's stream is destroyed.
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, unsigned number) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto handshake = stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    auto [error] = co_await std::move(handshake);
    // A failed handshake ends the connection before any request is read, though accept_loop has
    // already counted it.
    if (error) co_return;
    auto served = serve(std::move(stream), number);
    co_await std::move(served);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accept = acceptor.async_accept(kTuple);
      auto [error, socket] = co_await std::move(accept);
      if (error) co_return;
      // The count after the increment serves as the connection's number, which the test calls
      // take; current() uses 0 to mean nobody.
      const unsigned number = locked([&] { return ++counters.connections; });
      observe(RelayEvent{RelayEvent::Kind::kConnection, number, {}, {}, Role::kCli, nullptr});
      if (tls) {
        // Each connection runs detached, so a stalled or slow one does not hold up accepting the
        // next.
        asio::co_spawn(io, serve_tls(std::move(socket), number), asio::detached);
      } else {
        asio::co_spawn(io, serve(std::move(socket), number), asio::detached);
      }
    }
  }

  // Runs `action` with the peer on the io thread, when it is still open.
  void with_peer(unsigned number, std::function<void(Impl&, const std::shared_ptr<Peer>&)> action) {
    // Returns before the action has run. Posting keeps peer state on the io thread; a number that
    // is unknown or already closed is ignored.
    asio::post(io, [this, number, action = std::move(action)] {
      std::shared_ptr<Peer> peer;
      {
        // Covers the lookup alone, so the action runs without the mutex.
        std::lock_guard lock(mutex);
        auto found = peers.find(number);
        if (found != peers.end()) peer = found->second;
      }
      if (peer) action(*this, peer);
    });
  }
};

base::Result<std::unique_ptr<LoopbackRelay>> LoopbackRelay::start(LoopbackRelayOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  beast::error_code error;
  if (impl->options.tls) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain_file(impl->options.tls->certificate_file, error);
    if (!error)
      impl->tls->use_private_key_file(impl->options.tls->private_key_file, asio::ssl::context::pem,
                                      error);
    if (error)
      return base::fail("failed to load the relay's certificate", base::Error(error.message()));
  }
  // Port 0 lets the system choose a free port, which port() reads back, so relays can run side by
  // side.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(loopback.protocol(), error);
  if (!error) impl->acceptor.bind(loopback, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return base::fail("failed to listen on 127.0.0.1", base::Error(error.message()));
  // Must be queued before the thread starts: an io_context with no work returns from run() at
  // once.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // Stays valid when the unique_ptr is moved into the relay, because the Impl itself does not
  // move.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    try {
      raw->io.run();
    } catch (...) {
      // A test fixture: a fault here shows as the relay going silent.
    }
  });
  return std::unique_ptr<LoopbackRelay>(new LoopbackRelay(std::move(impl)));
}

LoopbackRelay::LoopbackRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The io thread must be joined before the maps are cleared, as its coroutines use them. Peers are
// then released while the io_context their sockets and timers depend on still exists.
LoopbackRelay::~LoopbackRelay() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lock(impl_->mutex);
  impl_->rooms.clear();
  impl_->peers.clear();
}

std::uint16_t LoopbackRelay::port() const {
  beast::error_code ignored;
  return impl_->acceptor.local_endpoint(ignored).port();
}

std::string LoopbackRelay::ws_base_url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

std::string LoopbackRelay::http_base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Applies to requests that arrive from now on; one that is already stalled stays so.
void LoopbackRelay::set_health(HealthReply reply) {
  impl_->locked([&] { impl_->health = std::move(reply); });
}

std::vector<std::string> LoopbackRelay::health_paths() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->paths;
}

void LoopbackRelay::set_upgrade_mode(UpgradeMode mode, unsigned refuse_status) {
  impl_->locked([&] {
    impl_->upgrade = mode;
    impl_->refuse_status = refuse_status;
  });
}

void LoopbackRelay::set_reflect(bool reflect) {
  impl_->locked([&] { impl_->reflect = reflect; });
}

// The cut makes the peer's pending read fail, so the usual leave() path runs and the other side is
// told.
void LoopbackRelay::drop(unsigned connection) {
  impl_->with_peer(connection,
                   [](Impl&, const std::shared_ptr<Peer>& peer) { peer->socket->drop(); });
}

void LoopbackRelay::stall(unsigned connection, bool stalled) {
  impl_->with_peer(connection, [stalled](Impl&, const std::shared_ptr<Peer>& peer) {
    // Set before the cancel, so the woken read loop finds the flag cleared and goes on reading.
    peer->stalled = stalled;
    if (!stalled) peer->stall_wake.cancel();
  });
}

void LoopbackRelay::inject(unsigned connection, std::vector<std::uint8_t> bytes, bool binary) {
  impl_->with_peer(connection, [bytes = std::move(bytes), binary](
                                   Impl& impl, const std::shared_ptr<Peer>& peer) {
    // Bypasses the join, direction and decoding rules, so a test can deliver arbitrary bytes. They
    // still go through the queue, in order with the relay's own messages.
    impl.send(peer, Outgoing{bytes, binary, false});
  });
}

void LoopbackRelay::inject_frame(unsigned connection, const protocol::OuterFrame& frame) {
  inject(connection, encoded(frame), true);
}

// Gives the connection number of the room's present holder, or 0 when the room is unknown or that
// side is empty.
unsigned LoopbackRelay::current(const std::string& room_id, Role role) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->rooms.find(room_id);
  if (found == impl_->rooms.end()) return 0;
  const auto& peer = role == Role::kCli ? found->second.cli : found->second.app;
  return peer ? peer->number : 0;
}

unsigned LoopbackRelay::current(Role role) const {
  std::string room;
  {
    std::lock_guard lock(impl_->mutex);
    // Copied so that the lock is released before the other overload takes the same mutex.
    room = impl_->latest_room;
  }
  return current(room, role);
}

// Every kind starts as an app announcement with fresh random key, proof and salt. kCliRole then
// changes the role, and kNoSalt removes the salt.
protocol::PeerJoinedFrame forged_announcement(ForgedAnnouncement kind) {
  std::random_device random;
  auto random32 = [&] {
    protocol::Bytes32 out;
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  };
  protocol::PeerJoinedFrame frame{Role::kApp, random32(), random32(), random32()};
  if (kind == ForgedAnnouncement::kCliRole) frame.role = Role::kCli;
  if (kind == ForgedAnnouncement::kNoSalt) frame.connection_salt.reset();
  return frame;
}

// Writes the map by hand with the code as free text, so a test can send code names that the enum
// does not have. Each header count must match the fields written after it: one outer key, then two
// inside.
std::vector<std::uint8_t> error_frame_bytes(std::string_view message, std::string_view code_name) {
  std::vector<std::uint8_t> bytes;
  protocol::msgpack::Writer w(bytes);
  w.map_header(1);
  w.key("error");
  w.map_header(2);
  protocol::msgpack::write_string_field(w, "message", message);
  protocol::msgpack::write_string_field(w, "code", code_name);
  return bytes;
}

std::vector<RecordedFrame> LoopbackRelay::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

RelayCounters LoopbackRelay::counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counters;
}

// Calls `ready` without the mutex, because it uses accessors that lock it. It may run several
// times, on the calling thread.
bool LoopbackRelay::wait_until(const std::function<bool(const LoopbackRelay&)>& ready,
                               std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::unique_lock lock(impl_->mutex);
    // Noted before the check, so a change made during it is not lost: if this is 7 and a frame
    // arrives while `ready` runs, the count is 8 and the wait below returns at once.
    const std::uint64_t seen = impl_->events;
    lock.unlock();
    if (ready(*this)) return true;
    lock.lock();
    if (!impl_->changed.wait_until(lock, until, [&] { return impl_->events != seen; })) {
      lock.unlock();
      // One last check at the deadline, so the result reflects the state at that moment.
      return ready(*this);
    }
  }
}

// Counts all frames recorded since the relay started, from both sides and including joins, not
// just those arriving after the call.
bool LoopbackRelay::wait_for_frames(std::size_t count, std::chrono::milliseconds deadline) const {
  return wait_until([count](const LoopbackRelay& relay) { return relay.frames().size() >= count; },
                    deadline);
}

}  // namespace quillmox::testing
