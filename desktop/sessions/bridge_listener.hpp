#pragma once
// The accept and line loop both bridge listeners share: one connection at a time, the running
// flag looked at before every accept and every read, bounded lines of valid UTF-8.
#include <cstddef>
#include <string_view>

#include "desktop/sessions/session_manager.hpp"
#include "desktop/sessions/session_settings.hpp"
#include "platform/loopback_tcp.hpp"

namespace quillmox::desktop::sessions {

enum class LineVerdict { kKeep, kClose };

class BridgeConnectionHandler {
 public:
  virtual ~BridgeConnectionHandler() = default;
  // A new connection, already blocking with its receive time-out; false refuses it.
  virtual bool opened(platform::TcpStream&) { return true; }
  // One line, its line feed included (a last line may lack it).
  virtual LineVerdict line(std::string_view line) = 0;
  // The connection's line loop is over; it is shut down and closed next.
  virtual void ended() {}
};

// Returns when the running flag is cleared or the listener fails; the listener is closed then.
void serve_bridge_connections(platform::TcpListener listener, const RunningFlag& running,
                              std::size_t longest_line, const SessionThreadSettings& settings,
                              BridgeConnectionHandler& handler);

}  // namespace quillmox::desktop::sessions
