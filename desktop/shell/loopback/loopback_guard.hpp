#pragma once
// Who may use the loopback host. Its commands start programs and write files, so a request is
// answered only when it comes from the page the launch URL opened:
//   - the launch URL carries a token of 32 random bytes; "/" with that token sets it as an
//     HttpOnly, SameSite=Strict cookie and redirects to "/" without it;
//   - every other request needs the cookie (tokens compared in constant time);
//   - Host must be exactly 127.0.0.1:PORT, against DNS rebinding;
//   - the socket at "/ws" also needs Origin exactly http://127.0.0.1:PORT;
//   - only GET is served, and nothing carries CORS headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillmox::desktop::shell::loopback {

inline constexpr std::string_view kTokenCookie = "qmx_token";
inline constexpr std::string_view kSocketPath = "/ws";

// 32 bytes from the kernel's generator, as 64 lowercase hex digits.
base::Result<std::string> make_token();

// What the guard looks at in one request.
struct RequestFacts {
  std::string_view method;
  std::string_view target;  // path and query, as sent
  std::string_view host;
  std::optional<std::string_view> origin;
  std::vector<std::string_view> cookie_headers;
  bool websocket_upgrade = false;
};

enum class Route : std::uint8_t {
  kRefuse,      // a bare 403
  kSignIn,      // set the cookie, 303 to "/"
  kPageFile,    // a page file
  kPageSocket,  // the page's WebSocket
};

class LoopbackGuard {
 public:
  LoopbackGuard(std::uint16_t port, std::string token);

  Route route(const RequestFacts& request) const;

  // http://127.0.0.1:PORT/?token=HEX
  std::string launch_url() const;
  // The Set-Cookie value of a sign-in.
  std::string sign_in_cookie() const;

 private:
  bool token_matches(std::string_view candidate) const;
  bool cookie_matches(const std::vector<std::string_view>& cookie_headers) const;

  std::string token_;
  std::string host_;    // 127.0.0.1:PORT
  std::string origin_;  // http://127.0.0.1:PORT
};

// The value of `name` in a query ("a=1&token=…"), or none.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name);
// The values of the cookie `name` in one Cookie header ("a=1; qmx_token=…").
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name);

}  // namespace quillmox::desktop::shell::loopback
