/*
 * Maps a relay URL to an HTTP base URL and judges a relay's health answer against a CLI version.
 * The two steps share no state: the mapping can fail with an error, while the check always yields
 * a verdict. An incompatible verdict carries an issue that gives the reason and the side to
 * upgrade.
 */
#include "cli/relay/compatibility.hpp"

#include "base/semver.hpp"

namespace quillmox::cli::relay::compatibility {

CompatibilityIssue new_compatibility_issue(std::string_view action, std::string_view server_version,
                                           std::optional<std::string> min_cli_version, std::string reason) {
  return CompatibilityIssue{std::move(reason), std::string(action), std::string(server_version),
                            std::move(min_cli_version)};
}

base::Result<base::Url> map_relay_url_to_http(std::string_view relay_url) {
  QM_TRY_ASSIGN(base::Url url, base::parse_url(relay_url));
  std::string scheme;
  if (url.scheme == "ws" || url.scheme == "http") {
    scheme = "http";
  } else if (url.scheme == "wss" || url.scheme == "https") {
    scheme = "https";
  } else {
    return base::fail("unsupported relay URL scheme " + url.scheme);
  }
  if (!url.set_scheme(scheme)) return base::fail("failed to map relay URL scheme");

  // Trailing slashes go first so that the "/ws" test sees the real end: "/relay/ws/" becomes
  // "/relay/ws", then "/relay", and ends as "/relay/".
  std::string path = url.pathname();
  while (path.ends_with('/')) path.pop_back();
  if (path.ends_with("/ws")) path.resize(path.size() - 3);
  url.set_pathname(path + "/");
  url.fragment.reset();
  return url;
}

CliCompatibilityVerdict check_cli_compatibility(const RelayHealthResponse& health, std::string_view cli_version) {
  const std::uint16_t protocol = health.protocol_version.value_or(1);
  // With version 1 spoken here, only 0 is older and blames the server; a higher number such as 2
  // asks for a newer CLI.
  if (protocol != kRelayProtocolVersion) {
    return CliCompatibilityVerdict::incompatible(new_compatibility_issue(
        protocol == 0 ? "upgrade_server" : "upgrade_cli", health.version, health.min_cli_version,
        "unsupported relay protocol " + std::to_string(protocol)));
  }
  if (!health.min_cli_version) return CliCompatibilityVerdict::compatible();
  const auto ours = base::parse_semver(cli_version);
  const auto minimum = base::parse_semver(*health.min_cli_version);
  // An equal version passes: 0.1.4 against a minimum of 0.1.4 compares as 0, against 0.2.0 as
  // negative.
  if (!ours || !minimum || base::compare_semver(*ours, *minimum) >= 0) {
    return CliCompatibilityVerdict::compatible();
  }
  return CliCompatibilityVerdict::incompatible(new_compatibility_issue(
      "upgrade_cli", health.version, health.min_cli_version,
      "CLI " + std::string(cli_version) + " is below required " + *health.min_cli_version));
}

}  // namespace quillmox::cli::relay::compatibility
