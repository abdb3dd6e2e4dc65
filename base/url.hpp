#pragma once
// Absolute URLs as the WHATWG URL Standard parses and serialises them (no base URL).
// Our own parser: callers show its failure texts and compare its serialisation byte for byte.
// Special schemes (http, https, ws, wss, ftp) and non-special ones are parsed; "file" is refused.
// Hosts outside ASCII go through UTS #46 ToASCII (ICU) with the Standard's flags.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillmox::base {

enum class UrlHostKind : std::uint8_t { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

struct Url {
  std::string scheme;               // lower case, without ":"
  std::string username;             // percent-encoded
  std::string password;             // percent-encoded
  std::optional<std::string> host;  // serialised: "example.com", "10.0.0.1", "[::1]"
  UrlHostKind host_kind = UrlHostKind::kEmpty;
  std::optional<std::uint16_t> port;  // absent when it was the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;                 // when has_opaque_path
  std::vector<std::string> path_segments;  // otherwise; each percent-encoded
  std::optional<std::string> query;        // without "?"
  std::optional<std::string> fragment;     // without "#"

  bool is_special() const;
  // The port to connect to: the explicit one, else the scheme's default (0 when it has none).
  std::uint16_t port_or_default() const;
  // The host for a socket or a TLS name check: an IPv6 literal without its brackets.
  std::string host_for_connect() const;

  std::string pathname() const;  // "/a/b", or the opaque path
  std::string href() const;

  // The Standard's scheme setter: false (and unchanged) when the new scheme is refused.
  bool set_scheme(std::string_view new_scheme);
  // The Standard's pathname setter (no-op for an opaque path).
  void set_pathname(std::string_view new_path);
};

// The failure texts of parse_url.
inline constexpr std::string_view kUrlRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kUrlEmptyHost = "empty host";
inline constexpr std::string_view kUrlInvalidPort = "invalid port number";
inline constexpr std::string_view kUrlInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kUrlInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kUrlInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kUrlInvalidIdn = "invalid international domain name";
inline constexpr std::string_view kUrlFileUnsupported = "file URLs are not supported";

// Input that is not valid UTF-8 is read with U+FFFD in place of each bad sequence.
Result<Url> parse_url(std::string_view input);

// The scheme's default port (80 for http and ws, 443 for https and wss, 21 for ftp).
std::optional<std::uint16_t> default_port_of(std::string_view scheme);

}  // namespace quillmox::base
