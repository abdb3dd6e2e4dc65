#pragma once
// Who may use the loopback host. Its commands start programs and write files, so the socket that
// carries them is opened only for the page the launch URL opened:
//   - the launch URL carries a token of 32 random bytes in its fragment, which the browser never
//     sends; the page keeps it in its own tab's storage (its origin, port included) and presents
//     it as "/ws?token=HEX" (compared in constant time). A cookie would not do: browsers send a
//     cookie of 127.0.0.1 to every port of it, so any local server could collect and replay it;
//   - the socket at "/ws" also needs Origin exactly http://127.0.0.1:PORT;
//   - Host must be exactly 127.0.0.1:PORT, against DNS rebinding;
//   - only GET is served, and nothing carries CORS headers. The page files need no token: they
//     are the executable's own public bundle and run nothing without the socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillmox::desktop::shell::loopback {

inline constexpr std::string_view kSocketPath = "/ws";

// 32 bytes from the kernel's generator, as 64 lowercase hex digits.
base::Result<std::string> make_token();

// What the guard looks at in one request.
struct RequestFacts {
  std::string_view method;
  std::string_view target;  // path and query, as sent
  std::string_view host;
  std::optional<std::string_view> origin;
  bool websocket_upgrade = false;
};

enum class Route : std::uint8_t {
  kRefuse,      // a bare 403
  kPageFile,    // a page file
  kPageSocket,  // the page's WebSocket
};

class LoopbackGuard {
 public:
  LoopbackGuard(std::uint16_t port, std::string token);

  Route route(const RequestFacts& request) const;

  // http://127.0.0.1:PORT/#token=HEX
  std::string launch_url() const;

 private:
  bool token_matches(std::string_view candidate) const;

  std::string token_;
  std::string host_;    // 127.0.0.1:PORT
  std::string origin_;  // http://127.0.0.1:PORT
};

// The value of `name` in a query ("a=1&token=…"), or none.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name);

}  // namespace quillmox::desktop::shell::loopback
