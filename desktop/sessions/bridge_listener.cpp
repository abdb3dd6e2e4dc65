#include "desktop/sessions/bridge_listener.hpp"

#include <string>
#include <thread>

#include "base/utf8.hpp"
#include "gui_bridge/bridge_line_reader.hpp"

namespace quillmox::desktop::sessions {
namespace {

using gui_bridge::BridgeLineReader;
using gui_bridge::LineOutcome;

void serve_lines(platform::TcpStream& connection, const RunningFlag& running,
                 std::size_t longest_line, BridgeConnectionHandler& handler) {
  BridgeLineReader reader(connection, longest_line);
  std::string line;
  while (running.running()) {
    const LineOutcome outcome = reader.next_or_timeout(line);
    if (outcome == LineOutcome::kTimedOut) continue;
    if (outcome != LineOutcome::kLine || !base::is_valid_utf8(line)) return;
    if (handler.line(line) == LineVerdict::kClose) return;
  }
}

}  // namespace

void serve_bridge_connections(platform::TcpListener listener, const RunningFlag& running,
                              std::size_t longest_line, const SessionThreadSettings& settings,
                              BridgeConnectionHandler& handler) {
  if (!listener.set_nonblocking(true)) return;
  while (running.running()) {
    auto accepted = listener.accept();
    if (!accepted) return;
    if (!*accepted) {
      std::this_thread::sleep_for(settings.accept_pause);
      continue;
    }
    platform::TcpStream connection = std::move(**accepted);
    if (!connection.set_receive_timeout(settings.receive_timeout)) continue;
    if (!handler.opened(connection)) continue;
    serve_lines(connection, running, longest_line, handler);
    handler.ended();
    // Every handle of the connection sees the end, so the child reconnects at once.
    connection.shutdown();
  }
}

}  // namespace quillmox::desktop::sessions
