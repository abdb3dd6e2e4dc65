#pragma once
// The relay child's version gate: the relay URL mapped to its health URL, and the health answer
// compared with the protocol and version this child speaks. Every failure to map, fetch or read
// ends in the verdict unknown, which nothing reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace quillmox::cli::relay::compatibility {

inline constexpr std::uint16_t kRelayProtocolVersion = 1;
inline constexpr std::string_view kCliVersion = "0.1.4";

// The relay's health answer.
struct RelayHealthResponse {
  std::string status;                            // read, not used by the check
  std::string version;                           // the server's version
  std::optional<std::uint16_t> protocol_version; // absent means 1
  std::optional<std::string> min_cli_version;    // absent means no minimum
};

struct CompatibilityIssue {
  std::string reason;
  std::string action;  // "upgrade_cli" or "upgrade_server"
  std::string server_version;
  std::optional<std::string> min_cli_version;
};

CompatibilityIssue new_compatibility_issue(std::string_view action, std::string_view server_version,
                                           std::optional<std::string> min_cli_version, std::string reason);

struct CliCompatibilityVerdict {
  enum class Kind : std::uint8_t { compatible, incompatible, unknown };
  Kind kind = Kind::unknown;
  std::optional<CompatibilityIssue> issue;  // present exactly when incompatible

  static CliCompatibilityVerdict compatible() { return {Kind::compatible, std::nullopt}; }
  static CliCompatibilityVerdict unknown() { return {Kind::unknown, std::nullopt}; }
  static CliCompatibilityVerdict incompatible(CompatibilityIssue issue) {
    return {Kind::incompatible, std::move(issue)};
  }
};

// ws -> http, wss -> https (http and https stay); the path without its trailing "/"s and one
// final "/ws", then "/"; host, port, user information and query kept; fragment removed.
base::Result<base::Url> map_relay_url_to_http(std::string_view relay_url);

// Protocol first ("unsupported relay protocol {}"), then the minimum version
// ("CLI {} is below required {}"); a version that does not parse passes.
CliCompatibilityVerdict check_cli_compatibility(const RelayHealthResponse& health, std::string_view cli_version);

}  // namespace quillmox::cli::relay::compatibility
