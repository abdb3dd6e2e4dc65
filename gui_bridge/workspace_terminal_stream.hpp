#pragma once
// The workspace-terminal channel's thread bodies. The writer connects to the desktop's listener,
// starts a reader for each connection, and writes `Ready`, then the event whose write failed,
// then queued events, or a heartbeat after a quiet second. Each reader checks the token of every
// line and queues the commands.
//
// `Wire` supplies the line format:
//   using Event, Command;
//   static Event ready(); static Event heartbeat(); static bool is_heartbeat(const Event&);
//   static base::Result<std::string> encode_event(const std::string& token, const Event&);
//   struct Decoded { std::string token; std::optional<Command> command; };  // none: an event
//   static base::Result<Decoded> decode(std::string_view line);
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/utf8.hpp"
#include "gui_bridge/bridge_connection.hpp"
#include "gui_bridge/bridge_line_reader.hpp"
#include "platform/blocking_queue.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/threads.hpp"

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

// One reader per connection, on its own handle. Returns when the connection is given up; the
// shutdown then also fails the writer's next write on it, so the writer reconnects.
template <class Wire>
void read_gui_workspace_terminal_commands(
    platform::TcpStream stream, std::string token,
    platform::BlockingQueueSender<typename Wire::Command> commands,
    WorkspaceTerminalTimings timings = {}) {
  // Best effort: without the time-out a read waits until the connection ends or is shut down.
  (void)stream.set_receive_timeout(timings.receive_timeout);
  BridgeLineReader reader(stream, timings.longest_line, timings.receive_chunk);
  std::string line;
  while (reader.next(line) == LineOutcome::kLine) {
    if (!base::is_valid_utf8(line)) break;
    auto decoded = Wire::decode(line);
    if (!decoded) continue;  // a line that does not decode is skipped
    if (!tokens_equal(decoded->token, token)) break;
    // A full or closed command queue drops the command: the shell is not reading or is gone.
    if (decoded->command) (void)commands.try_send(std::move(*decoded->command));
  }
  stream.shutdown();
}

// The writer thread's body; returns when the event queue has no sender left.
template <class Wire>
void serve_gui_workspace_terminal_connection(
    platform::SocketAddress address, std::string token,
    platform::BlockingQueueReceiver<typename Wire::Event> events,
    platform::BlockingQueueSender<typename Wire::Command> commands,
    WorkspaceTerminalTimings timings = {}, LineWriter write = write_whole_line) {
  using Event = typename Wire::Event;
  std::optional<Event> pending;
  for (;;) {
    auto connected = platform::TcpStream::connect(address, timings.connect_timeout);
    if (!connected) {
      std::this_thread::sleep_for(timings.retry_pause);
      continue;
    }
    platform::TcpStream connection = std::move(*connected);
    (void)connection.set_nodelay(true);  // only latency is lost without it
    auto reader_handle = connection.try_clone();
    if (!reader_handle) {
      give_up_connection(connection);
      continue;
    }
    platform::expect_thread_spawned(
        platform::spawn_thread(
            [handle = std::make_shared<platform::TcpStream>(std::move(*reader_handle)), token,
             commands = platform::BlockingQueueSender(commands), timings]() mutable {
              read_gui_workspace_terminal_commands<Wire>(std::move(*handle), std::move(token),
                                                         std::move(commands), timings);
            }))
        .detach();
    if (!write_gui_workspace_terminal_event<Wire>(connection, token, Wire::ready(), write)) {
      give_up_connection(connection);
      continue;
    }
    for (;;) {
      std::optional<Event> next = std::move(pending);
      pending.reset();
      if (!next) {
        auto status =
            events.receive_until(std::chrono::steady_clock::now() + timings.heartbeat_after, next);
        if (status == platform::BlockingReceiveStatus::kDisconnected) {
          give_up_connection(connection);
          return;
        }
        if (status == platform::BlockingReceiveStatus::kTimedOut) next = Wire::heartbeat();
      }
      auto line = Wire::encode_event(token, *next);
      if (!line) continue;  // an event that cannot be encoded is dropped, never retried
      if (write(connection, *line)) continue;
      // A failed heartbeat is not repeated; any other event goes first on the next connection.
      if (!Wire::is_heartbeat(*next)) pending = std::move(next);
      give_up_connection(connection);
      break;
    }
  }
}

}  // namespace quillmox::gui_bridge
