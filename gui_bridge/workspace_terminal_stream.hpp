#pragma once
// The workspace-terminal channel's thread body. It connects to the desktop's listener and writes
// `Ready`, then the event whose write failed, then queued events, or a heartbeat after a quiet
// second; meanwhile it checks the token of every line the desktop sends and queues the commands.
//
// `Wire` supplies the line format:
//   using Event, Command;
//   static Event ready(); static Event heartbeat(); static bool is_heartbeat(const Event&);
//   static base::Result<std::string> encode_event(const std::string& token, const Event&);
//   struct Decoded { std::string token; std::optional<Command> command; };  // none: an event
//   static base::Result<Decoded> decode(std::string_view line);
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/utf8.hpp"
#include "gui_bridge/bridge_connection.hpp"
#include "gui_bridge/bridge_line_reader.hpp"
#include "platform/blocking_queue.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/wake_descriptor.hpp"

namespace quillmox::gui_bridge {

inline constexpr std::size_t kWorkspaceTerminalEventCapacity = 64;

struct WorkspaceTerminalTimings {
  std::chrono::milliseconds connect_timeout = kBridgeConnectTimeout;
  std::chrono::milliseconds retry_pause = kBridgeRetryPause;
  std::chrono::milliseconds heartbeat_after{1000};
  std::chrono::milliseconds receive_timeout{2000};
  std::size_t receive_chunk = kBridgeReceiveChunk;
  std::size_t longest_line = kBridgeLongestLine;
};

// Encodes `event` and writes the whole line.
template <class Wire>
base::Status write_gui_workspace_terminal_event(platform::TcpStream& stream,
                                                const std::string& token,
                                                const typename Wire::Event& event,
                                                const LineWriter& write = write_whole_line) {
  QM_TRY_ASSIGN(std::string line, Wire::encode_event(token, event));
  return write(stream, line);
}

// How long a line begun in one segment is waited for before the writer goes back to its queue;
// the bytes of it that came stay with the reader.
inline constexpr std::chrono::milliseconds kPartialLineWait{1};

// Queues the commands of every whole line waiting; false when the connection is to be given up:
// its end, a failed or too long read, a line that is not UTF-8 or bears another token.
template <class Wire>
bool take_gui_workspace_terminal_commands(
    BridgeLineReader& reader, const std::string& token,
    platform::BlockingQueueSender<typename Wire::Command>& commands) {
  std::string line;
  for (;;) {
    const LineOutcome outcome = reader.next_or_timeout(line);
    if (outcome == LineOutcome::kTimedOut) return true;
    if (outcome != LineOutcome::kLine || !base::is_valid_utf8(line)) return false;
    auto decoded = Wire::decode(line);
    if (!decoded) continue;  // a line that does not decode is skipped
    if (!tokens_equal(decoded->token, token)) return false;
    // A full or closed command queue drops the command: the shell is not reading or is gone.
    if (decoded->command) (void)commands.try_send(std::move(*decoded->command));
  }
}

// What ended a wait of the connection's thread.
enum class ConnectionWake { kEvents, kHeartbeatDue, kGiveUp };

// Waits until the event queue rings (`wake`), the heartbeat is due or the connection has sent
// something, whose commands are queued on the way.
template <class Wire>
ConnectionWake wait_on_connection(platform::TcpStream& connection, BridgeLineReader& reader,
                                  const platform::WakeDescriptor& wake,
                                  std::chrono::steady_clock::time_point heartbeat_due,
                                  const std::string& token,
                                  platform::BlockingQueueSender<typename Wire::Command>& commands) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        heartbeat_due - std::chrono::steady_clock::now());
    pollfd entries[2] = {{connection.fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = ::poll(entries, 2, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ConnectionWake::kGiveUp;
    if (ready == 0) return ConnectionWake::kHeartbeatDue;
    if (entries[0].revents != 0 &&
        !take_gui_workspace_terminal_commands<Wire>(reader, token, commands)) {
      return ConnectionWake::kGiveUp;
    }
    if (entries[1].revents != 0) {
      wake.drain();
      return ConnectionWake::kEvents;
    }
  }
}

// The channel's thread body; returns when the event queue has no sender left. One thread both
// writes the events and reads the commands of each connection, waiting in poll(2) on the
// connection and on the event queue's wake-up.
template <class Wire>
void serve_gui_workspace_terminal_connection(
    platform::SocketAddress address, std::string token,
    platform::BlockingQueueReceiver<typename Wire::Event> events,
    platform::BlockingQueueSender<typename Wire::Command> commands,
    WorkspaceTerminalTimings timings = {}, LineWriter write = write_whole_line) {
  using Event = typename Wire::Event;
  base::Result<platform::WakeDescriptor> opened = platform::WakeDescriptor::open();
  if (!opened) return;  // no descriptor to spare: the channel stays off
  auto wake = std::make_shared<platform::WakeDescriptor>(std::move(*opened));
  events.notify_on_value([wake] { wake->ring(); });
  std::optional<Event> pending;
  for (;;) {
    auto connected = platform::TcpStream::connect(address, timings.connect_timeout);
    if (!connected) {
      std::this_thread::sleep_for(timings.retry_pause);
      continue;
    }
    platform::TcpStream connection = std::move(*connected);
    (void)connection.set_nodelay(true);  // only latency is lost without it
    // Without it a read of a line begun could hold the events back.
    if (!connection.set_receive_timeout(kPartialLineWait) ||
        !write_gui_workspace_terminal_event<Wire>(connection, token, Wire::ready(), write)) {
      give_up_connection(connection);
      continue;
    }
    BridgeLineReader reader(connection, timings.longest_line, timings.receive_chunk);
    auto heartbeat_due = std::chrono::steady_clock::now() + timings.heartbeat_after;
    for (;;) {
      std::optional<Event> next = std::move(pending);
      pending.reset();
      if (!next && events.receive_until(std::chrono::steady_clock::now(), next) ==
                       platform::BlockingReceiveStatus::kDisconnected) {
        give_up_connection(connection);
        return;
      }
      if (!next) {
        const ConnectionWake woken =
            wait_on_connection<Wire>(connection, reader, *wake, heartbeat_due, token, commands);
        if (woken == ConnectionWake::kGiveUp) break;
        if (woken == ConnectionWake::kEvents) continue;
        next = Wire::heartbeat();
      }
      auto line = Wire::encode_event(token, *next);
      if (!line) continue;  // an event that cannot be encoded is dropped, never retried
      if (write(connection, *line)) {
        heartbeat_due = std::chrono::steady_clock::now() + timings.heartbeat_after;
        continue;
      }
      // A failed heartbeat is not repeated; any other event goes first on the next connection.
      if (!Wire::is_heartbeat(*next)) pending = std::move(next);
      break;
    }
    give_up_connection(connection);
  }
}

}  // namespace quillmox::gui_bridge
