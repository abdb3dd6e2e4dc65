/*
 * Opens the relay's WebSocket, sends the join frame and splits the connection into a sink for
 * sending and a stream of received items. Each connection has its own strand, on which its socket
 * and shared flags are used, so they need no lock. A detached read loop moves messages into a
 * bounded queue that `RelayStream::next` empties, while sends go back to the strand and run under
 * a time limit. A send failure or timeout shuts the whole link down; `reconnect_relay` makes a new
 * one, waiting longer after repeated failures.
 */
#include "relay_child/link/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <limits>

#include "base/url.hpp"
#include "platform/async_queue_tasks.hpp"
#include "relay_child/common/log.hpp"
#include "platform/name_lookup.hpp"
#include "platform/run_on.hpp"
#include "platform/sleep.hpp"
#include "platform/tls.hpp"

namespace quillmox::relay_child {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations return their error code as the first tuple element instead of throwing, which
// the structured bindings below rely on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// With the queue full, the read loop waits in its send and starts no further read, so the pressure
// reaches the relay through TCP.
constexpr std::size_t kStreamQueueCapacity = 4;

// Where the connection goes: the parts of the room URL a connect uses.
struct RoomTarget {
  bool tls = false;
  std::string host;         // for the socket and the certificate check (IPv6 without brackets)
  std::string host_header;  // as the URL serialises it, with a non-default port
  std::uint16_t port = 0;
  std::string target;  // path and query; user information and fragment are not sent
};

// For a wss URL with host "h", port 8443, path "/ws" and query "room_id=ab&role=cli", this gives
// tls true, host header "h:8443" and target "/ws?room_id=ab&role=cli". Schemes other than ws and
// wss are refused here, before a socket exists.
base::Result<RoomTarget> room_target(const std::string& room_url) {
  auto url = base::parse_url(room_url);
  if (!url) return base::fail(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") {
    return base::fail("unsupported relay URL scheme " + url->scheme);
  }
  RoomTarget out;
  out.tls = url->scheme == "wss";
  out.host = url->host_for_connect();
  out.host_header = url->host.value_or("");
  if (url->port) out.host_header += ":" + std::to_string(*url->port);
  out.port = url->port_or_default();
  out.target = url->pathname();
  if (url->query) out.target += "?" + *url->query;
  return out;
}

}  // namespace

namespace detail {

// One WebSocket over plain TCP or TLS. Every call runs on the connection's strand.
class WebSocketBase {
 public:
  // RelayLink deletes the socket through this base, so the destructor has to be virtual.
  virtual ~WebSocketBase() = default;
  // Connects, handshakes TLS when used, and upgrades; an error value on failure.
  virtual asio::awaitable<std::optional<base::Error>> open(
      const tcp::resolver::results_type& endpoints, const RoomTarget& room) = 0;
  virtual asio::awaitable<beast::error_code> write(asio::const_buffer message) = 0;
  virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) = 0;
  virtual bool last_read_was_text() const = 0;
  virtual asio::awaitable<beast::error_code> close() = 0;
  virtual void on_ping_or_pong(std::function<void(std::string_view payload)> callback) = 0;
  virtual void shut_down() = 0;
};

// The same code serves both transports: `get_lowest_layer` reaches the TCP socket in either, and
// only the TLS handshake depends on NextLayer.
template <class NextLayer>
class WebSocket final : public WebSocketBase {
 public:
  template <class... Args>
  explicit WebSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {
    // A longer incoming message makes the read fail, which the read loop passes on as a receive
    // error.
    ws_.read_message_max(protocol::kRelayFrameMaxBytes);
    ws_.write_buffer_bytes(kRelayWriteBufferBytes);
    // Applies to what is sent; whether a received message is text is asked after each read.
    ws_.binary(true);
  }

  asio::awaitable<std::optional<base::Error>> open(const tcp::resolver::results_type& endpoints,
                                                   const RoomTarget& room) override {
    // The endpoints are tried in turn until one accepts, and the error is set only when none does.
    auto connect = asio::async_connect(beast::get_lowest_layer(ws_), endpoints, kTuple);
    auto [connect_error, endpoint] = co_await std::move(connect);
    if (connect_error) co_return base::Error(connect_error.message());
    if constexpr (std::is_same_v<NextLayer, asio::ssl::stream<tcp::socket>>) {
      // The expected host is given to the TLS handle before the handshake, because the peer's
      // certificate is checked during it.
      auto checked = platform::verify_peer_host(ws_.next_layer().native_handle(), room.host);
      if (!checked) co_return checked.error();
      auto handshake = ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
      auto [tls_error] = co_await std::move(handshake);
      if (tls_error) co_return base::Error(tls_error.message());
    }
    auto upgrade = ws_.async_handshake(room.host_header, room.target, kTuple);
    auto [upgrade_error] = co_await std::move(upgrade);
    if (upgrade_error) co_return base::Error(upgrade_error.message());
    co_return std::nullopt;
  }

  asio::awaitable<beast::error_code> write(asio::const_buffer message) override {
    auto op = ws_.async_write(message, kTuple);
    auto [error, written] = co_await std::move(op);
    co_return error;
  }

  asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) override {
    auto op = ws_.async_read(buffer, kTuple);
    auto [error, read] = co_await std::move(op);
    co_return error;
  }

  // Describes the latest read, so it must be asked before the next one begins, as
  // `item_after_read` does.
  bool last_read_was_text() const override { return ws_.got_text(); }

  asio::awaitable<beast::error_code> close() override {
    auto op = ws_.async_close(websocket::close_reason{}, kTuple);  // no code
    auto [error] = co_await std::move(op);
    co_return error;
  }

  void on_ping_or_pong(std::function<void(std::string_view payload)> callback) override {
    // Beast calls this from within a read, so it runs only while the read loop has one under way.
    // Close frames are left out because the read itself reports them by ending.
    ws_.control_callback(
        [callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
          if (kind != websocket::frame_type::close)
            callback(std::string_view(payload.data(), payload.size()));
        });
  }

  // Closes the TCP socket at once, without a close frame. Pending operations end with an error,
  // and as errors are ignored here, a repeated call does no harm.
  void shut_down() override {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  websocket::stream<NextLayer> ws_;
};

// State shared by the sink, the read loop and the send timer. It must be touched on `strand` only,
// since the flags are plain bools.
struct RelayLink {
  explicit RelayLink(asio::any_io_executor strand) : strand(std::move(strand)) {}
  asio::any_io_executor strand;
  std::unique_ptr<WebSocketBase> socket;
  // Has to be set before the first send: a zero limit would expire at once.
  std::chrono::milliseconds send_limit{};
  bool broken = false;   // no more sends: a send failed or timed out, or the sink closed
  bool closing = false;  // the sink sent its close frame: the read that ends is the end of stream
  std::optional<platform::QueueSender<RelayItem>> items;  // held by the read loop while it runs

  // The socket object stays in place after it is closed, because reads and writes still in
  // progress refer to it until they finish.
  void shut_down() {
    broken = true;
    if (socket) socket->shut_down();
  }
};

// Held by both halves: the last one gone shuts the socket down, which ends the read loop.
struct RelayLinkOwner {
  explicit RelayLinkOwner(std::shared_ptr<RelayLink> link) : link(std::move(link)) {}
  ~RelayLinkOwner() {
    // The last half may be dropped on another thread, so the shutdown is posted to the strand. The
    // lambda takes over the link and keeps it alive until then.
    auto strand = link->strand;
    asio::post(strand, [link = std::move(link)] { link->shut_down(); });
  }
  std::shared_ptr<RelayLink> link;
};

}  // namespace detail

namespace {

using detail::RelayLink;

RelayItem item_after_read(const RelayLink& link, beast::error_code error,
                          beast::flat_buffer& buffer) {
  RelayItem item;
  if (!error) {
    item.kind = link.socket->last_read_was_text() ? RelayItemKind::kText : RelayItemKind::kBinary;
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    item.bytes.assign(data, data + buffer.size());
  } else if (error == websocket::error::closed || error == asio::error::eof || link.closing) {
    item.kind = RelayItemKind::kEndOfStream;
  } else {
    item.kind = RelayItemKind::kReceiveError;
    item.error = error.message();
  }
  return item;
}

// Reads until the connection ends; the queue's bound holds reading back while the reader lags.
asio::awaitable<void> read_loop(std::shared_ptr<RelayLink> link) {
  for (;;) {
    // A new buffer for each read makes an item hold exactly one message.
    beast::flat_buffer buffer;
    auto read = link->socket->read(buffer);
    const beast::error_code error = co_await std::move(read);
    RelayItem item = item_after_read(*link, error, buffer);
    const bool last =
        item.kind == RelayItemKind::kEndOfStream || item.kind == RelayItemKind::kReceiveError;
    // The closing item is queued like the others, so the reader gets the messages before it first
    // and then learns why the stream ended.
    auto send = link->items->send(std::move(item));
    const auto sent = co_await std::move(send);
    if (!sent.sent()) link->shut_down();  // nobody reads any more
    if (last || !sent.sent()) {
      // Dropping the sender ends the queue for the reader and makes the ping callback discard what
      // still arrives.
      link->items.reset();
      co_return;
    }
  }
}

// One message (or the close frame) within the send limit; on the link's strand.
asio::awaitable<base::Status> send_on_link(std::shared_ptr<RelayLink> link,
                                           std::vector<std::uint8_t> message, bool close) {
  // A link that was shut down or closed stays unusable; sending again takes a new connection.
  if (link->broken) {
    co_return base::fail("WebSocket send failed", base::Error("the relay connection is closed"));
  }
  // Both run on the strand. A limit that expires as the send completes may already have its
  // handler queued, which cancel() cannot take back: `finished` makes that handler do nothing, so
  // a send reported done never leaves the link shut behind it.
  struct SendLimitState {
    bool timed_out = false;
    bool finished = false;
  };
  auto state = std::make_shared<SendLimitState>();
  // The timer uses the link's strand, so its handler cannot run at the same time as this
  // coroutine's steps.
  asio::steady_timer limit(link->strand, link->send_limit);
  limit.async_wait([link, state](beast::error_code error) {
    if (error || state->finished) return;
    state->timed_out = true;
    link->shut_down();
  });
  // Set before the close starts, because the read loop may see the connection end while the close
  // is still waiting.
  if (close) link->closing = true;
  // The write only refers to the bytes; `message` lives in this coroutine's frame and so outlasts
  // it.
  auto op = close ? link->socket->close() : link->socket->write(asio::buffer(message));
  const beast::error_code error = co_await std::move(op);
  state->finished = true;
  limit.cancel();
  // Checked before `error`: the timeout shuts the socket, which makes the operation fail too, and
  // the timeout is the cause to report.
  if (state->timed_out) co_return base::fail("WebSocket send timed out");
  if (close) link->broken = true;  // the close handshake has taken the connection down
  if (error) {
    // A failed write may have left part of a message on the wire, so the link is given up; this
    // also ends the read loop.
    link->shut_down();
    co_return base::fail("WebSocket send failed", base::Error(error.message()));
  }
  co_return base::Status{};
}

// A send from the sink's owner: it runs to its end or its limit even when the caller is
// cancelled, so a half-written message never leaves the socket in use.
asio::awaitable<base::Status> guarded_send(std::shared_ptr<RelayLink> link,
                                           std::vector<std::uint8_t> message, bool close) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto send = send_on_link(std::move(link), std::move(message), close);
  co_return co_await std::move(send);
}

asio::awaitable<base::Status> send_from_sink(std::shared_ptr<RelayLink> link,
                                             std::vector<std::uint8_t> message, bool close) {
  if (!link) co_return base::fail("WebSocket send failed", base::Error("no relay connection"));
  // Copied out first, because the next line moves `link` away.
  auto strand = link->strand;
  auto op = platform::run_on(strand, guarded_send(std::move(link), std::move(message), close));
  co_return co_await std::move(op);
}

// Opens the socket within the open limit; on the link's strand. A lookup under way when the
// limit passes ends first (it cannot be interrupted), then nothing more is tried.
asio::awaitable<base::Status> open_within_limit(std::shared_ptr<RelayLink> link,
                                                const std::string& room_url, const RoomTarget& room,
                                                std::chrono::milliseconds open_limit,
                                                platform::Runtime& runtime) {
  // Shared with the timer's handler, which may still run after this coroutine has returned.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer limit(link->strand, open_limit);
  limit.async_wait([link, timed_out](beast::error_code error) {
    if (error) return;
    *timed_out = true;
    link->shut_down();
  });
  std::optional<base::Error> failure;
  asio::awaitable<platform::LookupResult> lookup =
      platform::look_up(runtime, room.host, std::to_string(room.port));
  auto [resolve_error, endpoints] = co_await std::move(lookup);
  if (resolve_error) {
    // A lookup error is kept and not returned at once, so that the timer is cancelled and a
    // timeout can take precedence over it.
    failure = base::Error(resolve_error.message());
  } else if (!*timed_out) {
    auto open = link->socket->open(endpoints, room);
    failure = co_await std::move(open);
  }
  limit.cancel();
  // The timeout wins over `failure`, which would then only show the error caused by shutting the
  // socket.
  if (*timed_out) co_return base::fail("relay connection timed out");
  if (failure) co_return base::fail("failed to connect relay " + room_url, std::move(*failure));
  co_return base::Status{};
}

}  // namespace

// Performs the connection steps in their required order: socket, open, join frame, then the read
// loop. A failure once the socket exists shuts the link down before it is returned.
class RelayConnector {
 public:
  static asio::awaitable<base::Result<RelayConnection>> connect(RelayConnectParams params) {
    // `connect_relay` runs this on a new strand, and that executor becomes the link's.
    auto strand = co_await asio::this_coro::executor;
    auto link = std::make_shared<RelayLink>(strand);
    link->send_limit = params.timings.send_limit;

    auto room = room_target(params.room_url);
    if (!room) co_return base::fail("failed to connect relay " + params.room_url, room.error());
    if (room->tls) {
      auto& context = params.tls_context ? *params.tls_context : platform::tls_client_context();
      link->socket =
          std::make_unique<detail::WebSocket<asio::ssl::stream<tcp::socket>>>(strand, context);
    } else {
      link->socket = std::make_unique<detail::WebSocket<tcp::socket>>(strand);
    }
    auto open =
        open_within_limit(link, params.room_url, *room, params.timings.open_limit, *params.runtime);
    auto opened = co_await std::move(open);
    if (!opened) {
      link->shut_down();
      co_return base::fail(opened.error());
    }

    // The join frame is the first message on the connection and is sent before reading starts, so
    // no connection is handed out whose join could not be written.
    auto join = protocol::encode_outer_frame(build_join_frame(*params.secure_session));
    if (!join) {
      link->shut_down();
      co_return base::fail(join.error());
    }
    // Called directly and not through `send_from_sink`, as this coroutine is already on the
    // strand.
    auto send = send_on_link(link, std::move(*join), false);
    auto sent = co_await std::move(send);
    if (!sent) {
      link->shut_down();
      co_return base::fail("failed to send secure join frame", sent.error());
    }
    co_return start(std::move(link));
  }

 private:
  // Splits the connection and starts its read loop.
  static RelayConnection start(std::shared_ptr<RelayLink> link) {
    auto items = platform::AsyncQueue<RelayItem>::bounded(kStreamQueueCapacity);
    // The sender has to be in place before the callback and the read loop, since both use
    // `link->items`.
    link->items.emplace(std::move(items.sender));
    // The callback is stored in the socket, which the link owns. A shared pointer here would make
    // a cycle and keep the link alive for good, so it holds a raw one.
    link->socket->on_ping_or_pong([raw = link.get()](std::string_view payload) {
      // Informational only: dropped when the reader lags.
      if (raw->items)
        raw->items->try_send(
            RelayItem{RelayItemKind::kControl, {payload.begin(), payload.end()}, {}});
    });
    // Both halves share this owner, so dropping only the sink or only the stream leaves the
    // connection up.
    auto owner = std::make_shared<detail::RelayLinkOwner>(link);
    RelayConnection connection;
    connection.sink.link_ = link;
    connection.sink.owner_ = owner;
    connection.stream.items_.emplace(std::move(items.receiver));
    connection.stream.owner_ = owner;
    // The loop holds its own reference to the link but not to the owner; otherwise the owner could
    // never go and the loop would not be stopped.
    asio::co_spawn(link->strand, read_loop(link), asio::detached);
    return connection;
  }
};

asio::awaitable<void> relay_timer_pause(std::chrono::seconds pause) {
  return platform::sleep_for(pause);
}

std::function<asio::awaitable<void>(std::chrono::seconds)> default_relay_pause() {
  return relay_timer_pause;
}

std::chrono::seconds relay_reconnect_backoff(std::uint32_t failed_attempts) {
  // Failures 1 to 5 give 1, 2, 4, 8 and 16 seconds; from the sixth on, 32 is cut to 30. Zero
  // failures also give 1. Capping the exponent at 5 keeps the shift within range for large counts.
  const std::uint32_t exponent =
      std::min<std::uint32_t>(failed_attempts == 0 ? 0 : failed_attempts - 1, 5);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, 30));
}

protocol::OuterFrame build_join_frame(const secure_channel::SecureSession& session) {
  // Read once and used for both the proof and the frame: the proof can only be checked against the
  // salt it was made with.
  const secure_channel::Key32 salt = current_connection_salt(session);
  protocol::JoinFrame join;
  join.room_id = session.room_id();
  join.role = protocol::Role::kCli;
  join.device_pubkey = session.cli_public_key();
  join.pairing_token_proof = secure_channel::pairing_token_proof(
      session.token(), session.room_id(), protocol::Role::kCli, session.cli_public_key(), salt);
  join.relay_admission = secure_channel::relay_admission_proof(session.token(), session.room_id());
  join.connection_salt = salt;
  join.supports_join_accepted = false;
  join.app_join_intent = protocol::AppJoinIntent::kTakeover;
  return join;
}

asio::awaitable<base::Result<RelayConnection>> connect_relay(const RelayConnectParams& params) {
  // A strand per connection lets separate connections run in parallel while the handlers of one
  // never overlap.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = platform::run_on(strand, RelayConnector::connect(params));
  co_return co_await std::move(op);
}

// The strand does not queue whole sends, and Beast allows one write or close at a time, so a
// caller must await each send before it starts another on the same sink.
asio::awaitable<base::Status> send_relay_frame(RelaySink& sink, std::vector<std::uint8_t> message) {
  auto send = send_from_sink(sink.link_, std::move(message), false);
  co_return co_await std::move(send);
}

asio::awaitable<base::Status> close_relay_sink(RelaySink& sink) {
  auto send = send_from_sink(sink.link_, {}, true);
  co_return co_await std::move(send);
}

asio::awaitable<RelayItem> RelayStream::next() {
  // Once the end has been delivered, further calls return a default item at once instead of
  // waiting on the queue.
  if (finished_ || !items_) co_return RelayItem{};
  // A race's branch whenever it is awaited: a lost one ends with an item the race drops.
  auto receive = items_->receive_or_cancelled();
  platform::Received<RelayItem> received = co_await std::move(receive);
  // `finished_` stays false here, so the stream can be read again after a cancelled wait.
  if (received.end == platform::WaitEnd::kCancelled) co_return RelayItem{};
  std::optional<RelayItem>& item = received.value;
  if (!item) {
    finished_ = true;
    co_return RelayItem{};
  }
  if (item->kind == RelayItemKind::kEndOfStream || item->kind == RelayItemKind::kReceiveError)
    finished_ = true;
  co_return std::move(*item);
}

asio::awaitable<base::Result<RelayStream>> reconnect_relay(
    const RelayConnectParams& params, platform::QueueSender<RelaySink>& sinks) {
  std::function<void(std::string_view, std::string)> log = params.log;
  if (!log) log = [](std::string_view level, std::string message) { log_message(level, message); };
  std::uint32_t failed = 0;
  // There is no limit on attempts: the loop ends with a connection or when the new sink cannot be
  // handed over.
  for (;;) {
    auto attempt = connect_relay(params);
    auto connection = co_await std::move(attempt);
    if (connection) {
      // The writer gets its sink before the caller gets the stream, so replies to the first
      // messages can already use the new connection.
      auto handed = sinks.try_send(std::move(connection->sink));
      if (!handed.sent()) co_return base::fail("relay writer update channel closed");
      log("INFO", "reconnected to relay");
      co_return std::move(connection->stream);
    }
    // The count stops at its maximum, as wrapping to 0 would start the backoff again at one
    // second.
    if (failed < std::numeric_limits<std::uint32_t>::max()) ++failed;
    log("WARN", "relay reconnect attempt " + std::to_string(failed) +
                    " failed: " + connection.error().full_text());
    auto pause = params.timings.pause(relay_reconnect_backoff(failed));
    co_await std::move(pause);
  }
}

}  // namespace quillmox::relay_child
