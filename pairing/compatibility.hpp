#pragma once
// The relay child's version gate: the relay URL mapped to its health URL, and the health answer
// compared with the protocol and version this child speaks. Every failure to map, fetch or read
// ends in the verdict unknown, which nothing reports.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"
#include "platform/asio_fwd.hpp"
#include "platform/runtime.hpp"

namespace quillmox::pairing::compatibility {

inline constexpr std::uint16_t kRelayProtocolVersion = 1;
inline constexpr std::string_view kCliVersion = "0.1.4";

// The health request: 3 s for the whole request; a body above 64 KiB is unreadable, so a relay
// cannot make the child buffer without bound.
struct HealthLimits {
  std::chrono::milliseconds timeout{3000};
  std::size_t max_body_bytes = 64 * 1024;
};

// The relay's health answer.
struct RelayHealthResponse {
  std::string status;                             // read, not used by the check
  std::string version;                            // the server's version
  std::optional<std::uint16_t> protocol_version;  // absent means 1
  std::optional<std::string> min_cli_version;     // absent means no minimum
};

struct CompatibilityIssue {
  std::string reason;
  std::string action;  // "upgrade_cli" or "upgrade_server"
  std::string server_version;
  std::optional<std::string> min_cli_version;
};

CompatibilityIssue new_compatibility_issue(std::string_view action, std::string_view server_version,
                                           std::optional<std::string> min_cli_version,
                                           std::string reason);

struct CliCompatibilityVerdict {
  enum class Kind : std::uint8_t { kCompatible, kIncompatible, kUnknown };
  Kind kind = Kind::kUnknown;
  std::optional<CompatibilityIssue> issue;  // present exactly when incompatible

  static CliCompatibilityVerdict compatible() { return {Kind::kCompatible, std::nullopt}; }
  static CliCompatibilityVerdict unknown() { return {Kind::kUnknown, std::nullopt}; }
  static CliCompatibilityVerdict incompatible(CompatibilityIssue issue) {
    return {Kind::kIncompatible, std::move(issue)};
  }
};

// ws -> http, wss -> https (http and https stay); the path without its trailing "/"s and one
// final "/ws", then "/"; host, port, user information and query kept; fragment removed.
base::Result<base::Url> map_relay_url_to_http(std::string_view relay_url);

// The health answer as strict JSON: an object (unknown keys skipped, a repeated known key refused)
// or an array of exactly the four fields in order; only white space after it.
base::Result<RelayHealthResponse> parse_relay_health(std::string_view body);

// GET of the mapped URL itself on the runtime's sockets (platform/runtime_http_get); a non-2xx
// status fails without its body.
platform::Awaitable<base::Result<RelayHealthResponse>> fetch_relay_health(
    platform::Runtime& runtime, base::Url health_url, HealthLimits limits = {});

// The whole check as the session entry runs it: map, fetch, decide. Any failure is unknown.
platform::Awaitable<CliCompatibilityVerdict> check_relay_compatibility(platform::Runtime& runtime,
                                                                       std::string relay_url,
                                                                       HealthLimits limits = {});

// Protocol first ("unsupported relay protocol {}"), then the minimum version
// ("CLI {} is below required {}"); a version that does not parse passes.
CliCompatibilityVerdict check_cli_compatibility(const RelayHealthResponse& health,
                                                std::string_view cli_version);

}  // namespace quillmox::pairing::compatibility
