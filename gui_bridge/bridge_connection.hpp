#pragma once
// What the bridge writer threads share: connecting to the desktop's listener with the channel's
// time-out and retry pause, and the write hook through which every line goes out (tests swap it
// to fail a chosen write).
#include <chrono>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "platform/loopback_tcp.hpp"

namespace quillmox::gui_bridge {

inline constexpr std::chrono::milliseconds kBridgeConnectTimeout{500};
inline constexpr std::chrono::milliseconds kBridgeRetryPause{100};

using LineWriter = std::function<base::Status(platform::TcpStream&, std::string_view)>;

inline base::Status write_whole_line(platform::TcpStream& stream, std::string_view line) {
  return stream.write_all(line);
}

// Ends a connection the writer gives up: the shutdown reaches every descriptor of it, so the
// reader of that connection ends and the desktop can accept the next one.
inline void give_up_connection(platform::TcpStream& stream) {
  stream.shutdown();
  stream.close();
}

}  // namespace quillmox::gui_bridge
