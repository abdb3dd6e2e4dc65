#pragma once
// The accept and line loop both bridge listeners share. Connections are served side by side, each
// on a thread of its own, so one that says nothing cannot keep the child out: a connection that
// has not shown the bridge token within the settings' deadline (2 s) is closed, and when the
// listener already serves its most, the oldest connection still without the token gives way to a
// new one. The running flag is looked at before every accept and every read; lines are bounded
// and valid UTF-8.
#include <cstddef>
#include <memory>
#include <string_view>

#include "desktop/sessions/session_manager.hpp"
#include "desktop/sessions/session_settings.hpp"
#include "platform/loopback_tcp.hpp"

namespace quillmox::desktop::sessions {

enum class LineVerdict {
  kSkip,    // dropped (it did not parse); the connection stays, still without the token
  kServed,  // it carried the right token; the connection stays and needs no deadline any more
  kClose,   // a wrong token: the connection ends
};

// One connection's handling, on that connection's thread.
class BridgeConnection {
 public:
  virtual ~BridgeConnection() = default;
  // One line, its line feed included (a last line may lack it).
  virtual LineVerdict line(std::string_view line) = 0;
  // The connection's line loop is over; it is shut down and closed next.
  virtual void ended() {}
};

// What a listener makes of each connection it accepts. Called from the listener's and the
// connections' threads at once: what it shares between connections it guards itself.
class BridgeConnectionHandler {
 public:
  virtual ~BridgeConnectionHandler() = default;
  // A new connection, already blocking with its receive time-out; null refuses it.
  virtual std::unique_ptr<BridgeConnection> opened(platform::TcpStream& connection) = 0;
};

// Returns when the running flag is cleared or the listener fails, once every connection's thread
// has ended; the listener is closed then.
void serve_bridge_connections(platform::TcpListener listener, const RunningFlag& running,
                              std::size_t longest_line, const SessionThreadSettings& settings,
                              BridgeConnectionHandler& handler);

}  // namespace quillmox::desktop::sessions
