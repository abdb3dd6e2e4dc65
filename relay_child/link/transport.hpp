#pragma once
// The relay WebSocket of one session: the connect with its join frame, the write half
// (`RelaySink`) and the read half (`RelayStream`), the send with its time limit, and the
// reconnect loop with back-off.
//
// Both halves share one socket on one strand: one read and one write may be in flight from two
// tasks. The socket is read by a loop of its own that feeds a small queue, so a `next()` that
// loses a race loses no message and leaves the socket intact. The socket is shut down when both
// halves are gone, after a send failed or timed out (later sends are refused; the stream then
// ends with a receive error), or when the sink closes it.
//
// Stream items for the relay reader: `kBinary` is decoded; `kText` and `kControl` (ping, pong) are
// ignored; `kEndOfStream` (a close frame or an orderly end of the connection) and
// `kReceiveError` (anything else, a message above 1 MiB included) both lead to a reconnect, the
// error with its WARN line. After either, `next()` keeps answering `kEndOfStream`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/asio_fwd.hpp"
#include "platform/runtime.hpp"
#include "secure_channel/secure_session.hpp"
#include "platform/async_queue.hpp"
#include "protocol/outer_frame.hpp"

namespace quillmox::relay_child {

inline constexpr std::size_t kRelayWriteBufferBytes = 128 * 1024;

// The pause between reconnect attempts as a runtime timer.
platform::Awaitable<void> relay_timer_pause(std::chrono::seconds pause);
// `relay_timer_pause` as the timings' default, wrapped where its awaitable is complete.
std::function<platform::Awaitable<void>(std::chrono::seconds)> default_relay_pause();

// min(2^min(n-1, 5), 30) seconds after the n-th failed attempt: 1, 2, 4, 8, 16, then 30.
std::chrono::seconds relay_reconnect_backoff(std::uint32_t failed_attempts);

struct RelayTimings {
  std::chrono::milliseconds open_limit{30000};  // TCP, TLS and the upgrade together
  std::chrono::milliseconds send_limit{10000};  // each send, the join frame's included
  std::function<platform::Awaitable<void>(std::chrono::seconds)> pause = default_relay_pause();
};

// What every connect of one session uses; shared read-only.
struct RelayConnectParams {
  std::string room_url;  // from relay_room_ws_url with role "cli"
  std::shared_ptr<const secure_channel::SecureSession> secure_session;
  RelayTimings timings;
  // The client context of "wss" URLs; the process's shared one (system CA store) when null.
  boost::asio::ssl::context* tls_context = nullptr;
  // The two log lines of the reconnect loop; the session log when empty.
  std::function<void(std::string_view level, std::string message)> log;
  // Whose blocking pool looks the relay's host up (Asio's own lookup would keep a thread of its
  // own for the life of the runtime). Required.
  platform::Runtime* runtime = nullptr;
};

namespace detail {
struct RelayLink;
struct RelayLinkOwner;
}  // namespace detail

class RelaySink {
 public:
  RelaySink() = default;
  bool valid() const noexcept { return link_ != nullptr; }

 private:
  friend class RelayConnector;
  friend platform::Awaitable<base::Status> send_relay_frame(RelaySink& sink,
                                                            std::vector<std::uint8_t> message);
  friend platform::Awaitable<base::Status> close_relay_sink(RelaySink& sink);
  std::shared_ptr<detail::RelayLink> link_;
  std::shared_ptr<detail::RelayLinkOwner> owner_;
};

enum class RelayItemKind : std::uint8_t { kBinary, kText, kControl, kEndOfStream, kReceiveError };

struct RelayItem {
  RelayItemKind kind = RelayItemKind::kEndOfStream;
  std::vector<std::uint8_t> bytes;  // binary and text messages, a control frame's payload
  std::string error;                // receive_error: the WebSocket client's text
};

class RelayStream {
 public:
  RelayStream() = default;
  bool valid() const noexcept { return owner_ != nullptr; }
  // The next item; cancelling the wait (a lost race) takes nothing from the stream and ends it
  // with an empty item, which the race drops.
  platform::Awaitable<RelayItem> next();

 private:
  friend class RelayConnector;
  std::optional<platform::QueueReceiver<RelayItem>> items_;
  std::shared_ptr<detail::RelayLinkOwner> owner_;
  bool finished_ = false;
};

struct RelayConnection {
  RelaySink sink;
  RelayStream stream;
};

// The join frame of this session, built anew for each connect (the salt is read now).
protocol::OuterFrame build_join_frame(const secure_channel::SecureSession& session);

// One attempt: open within the open limit, then send the join frame.
platform::Awaitable<base::Result<RelayConnection>> connect_relay(const RelayConnectParams& params);

// One binary message within the send limit.
platform::Awaitable<base::Status> send_relay_frame(RelaySink& sink,
                                                   std::vector<std::uint8_t> message);

// A close frame without a code within the send limit; the socket is shut down afterwards.
platform::Awaitable<base::Status> close_relay_sink(RelaySink& sink);

using RelaySinkQueue = platform::AsyncQueue<RelaySink>;

// Retries `connect_relay` with back-off until it succeeds, hands the new sink to the writer and
// gives the new stream; fails only when the writer's queue is closed.
platform::Awaitable<base::Result<RelayStream>> reconnect_relay(
    const RelayConnectParams& params, platform::QueueSender<RelaySink>& sinks);

}  // namespace quillmox::relay_child
