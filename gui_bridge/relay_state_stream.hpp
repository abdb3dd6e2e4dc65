#pragma once
// The relay-state writer thread's body: keeps one connection to the desktop's relay-state
// listener and writes the newest queued snapshot as one line, reconnecting after a failed write.
// Nothing is read from the connection and nothing is logged.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "gui_bridge/bridge_connection.hpp"
#include "platform/blocking_queue.hpp"
#include "platform/loopback_tcp.hpp"

namespace quillmox::gui_bridge {

struct RelayStateTimings {
  std::chrono::milliseconds connect_timeout = kBridgeConnectTimeout;
  std::chrono::milliseconds retry_pause = kBridgeRetryPause;
};

// `encode(token, snapshot)` gives the line or a failure (the snapshot is then dropped).
// Returns when the queue has no sender left.
template <class Snapshot, class Encode>
void stream_gui_relay_state(platform::BlockingQueueReceiver<Snapshot> queue,
                            platform::SocketAddress address, std::string token, Encode encode,
                            RelayStateTimings timings = {}, LineWriter write = write_whole_line) {
  std::optional<platform::TcpStream> connection;
  std::optional<Snapshot> pending;
  // Only the newest state is ever written: every snapshot already waiting replaces the pending.
  auto collapse = [&] {
    while (auto newer = queue.try_receive()) pending = std::move(newer);
  };
  auto connect = [&] {
    for (;;) {
      auto stream = platform::TcpStream::connect(address, timings.connect_timeout);
      if (stream) {
        connection = std::move(*stream);
        return;
      }
      collapse();
      std::this_thread::sleep_for(timings.retry_pause);
    }
  };
  for (;;) {
    pending = queue.receive();
    if (!pending) break;
    for (;;) {
      if (!connection) connect();
      collapse();
      auto line = encode(token, *pending);
      if (!line) break;
      if (write(*connection, *line)) break;
      // Reconnect at once; the pending snapshot, or a newer one, goes on the new connection.
      give_up_connection(*connection);
      connection.reset();
    }
    pending.reset();
  }
  if (connection) give_up_connection(*connection);
}

}  // namespace quillmox::gui_bridge
