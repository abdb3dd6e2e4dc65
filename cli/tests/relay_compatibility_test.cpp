/*
 * Table tests for two relay functions: one turns a relay WebSocket URL into the HTTP URL of its
 * health check, the other judges from a health response whether this CLI may talk to that relay.
 * Each table row pairs an input with its exact expected result, error text included. The two parts
 * share no state, so rows can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/relay/compatibility.hpp"

namespace quillmox::cli::relay::compatibility {
namespace {

TEST(RelayCompatibility, MapsTheRelayUrlToItsHealthUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://relay.example.com/ws", "https://relay.example.com/"},
      {"ws://h/base/ws/", "http://h/base/"},
      {"https://h/ws", "https://h/"},
      {"http://h/x", "http://h/x/"},
      {"WSS://Relay.Example.COM:443/ws?room=1#frag", "https://relay.example.com/?room=1"},
      {"ws://h:443/ws", "http://h:443/"},
      {"wss://h:80/ws", "https://h:80/"},
      {"ws://h:8080/ws", "http://h:8080/"},
      {"wss://user:pw@h/ws", "https://user:pw@h/"},
      {"ws://h/ws?", "http://h/?"},
      // Paths: relay URL to health URL.
      {"ws://h", "http://h/"},
      {"ws://h/", "http://h/"},
      {"ws://h/ws//", "http://h/"},
      {"ws://h/relay/ws", "http://h/relay/"},
      {"ws://h/relay/ws/", "http://h/relay/"},
      {"ws://h/relay///", "http://h/relay/"},
      {"ws://h/relay//ws", "http://h/relay//"},
      {"ws://h/ws/ws", "http://h/ws/"},
      {"ws://h/wss", "http://h/wss/"},
      {"ws://h/WS", "http://h/WS/"},
      {"ws://h/a%20b/ws", "http://h/a%20b/"},
  };
  for (const auto& [relay, health] : cases) {
    auto url = map_relay_url_to_http(relay);
    ASSERT_TRUE(url) << relay << ": " << url.error().message();
    EXPECT_EQ(url->href(), health) << relay;
  }
  // foo:bar parses as a URL and so fails on its scheme, while the empty string and the bad port
  // fail with a parser message.
  const std::pair<std::string, std::string> failures[] = {
      {"ftp://h/ws", "unsupported relay URL scheme ftp"},
      {"foo:bar", "unsupported relay URL scheme foo"},
      {"", "relative URL without a base"},
      {"wss://", "empty host"},
      {"wss://h:70000/ws", "invalid port number"},
  };
  for (const auto& [relay, text] : failures) {
    auto url = map_relay_url_to_http(relay);
    ASSERT_FALSE(url) << relay;
    EXPECT_EQ(url.error().message(), text);
  }
}

struct VerdictCase {
  std::optional<std::uint16_t> protocol;
  std::optional<std::string> min_cli;
  CliCompatibilityVerdict::Kind kind;
  std::string reason, action;
};

TEST(RelayCompatibility, DecidesByProtocolThenMinimumVersion) {
  using Kind = CliCompatibilityVerdict::Kind;
  // The protocol is judged first, so protocol 2 with minimum 9.9.9 reports the protocol. Protocol
  // 0 asks for a server upgrade, 2 and above for a CLI upgrade. Minimums that are not full
  // versions, such as v0.2.0 or 0.2, do not block. Build metadata counts in the ordering:
  // 0.1.4+meta ranks above 0.1.4.
  const VerdictCase cases[] = {
      {std::nullopt, std::nullopt, Kind::compatible, "", ""},
      {1, "0.1.4", Kind::compatible, "", ""},
      {1, "0.1.4-rc.1", Kind::compatible, "", ""},
      {1, "0.1.3+build", Kind::compatible, "", ""},
      {1, "v0.2.0", Kind::compatible, "", ""},
      {1, "0.2", Kind::compatible, "", ""},
      {1, "", Kind::compatible, "", ""},
      {1, "0.1.5", Kind::incompatible, "CLI 0.1.4 is below required 0.1.5", "upgrade_cli"},
      {std::nullopt, "1.0.0-alpha", Kind::incompatible, "CLI 0.1.4 is below required 1.0.0-alpha", "upgrade_cli"},
      {1, "0.1.4+meta", Kind::incompatible, "CLI 0.1.4 is below required 0.1.4+meta", "upgrade_cli"},
      {0, std::nullopt, Kind::incompatible, "unsupported relay protocol 0", "upgrade_server"},
      {2, "9.9.9", Kind::incompatible, "unsupported relay protocol 2", "upgrade_cli"},
      {65535, std::nullopt, Kind::incompatible, "unsupported relay protocol 65535", "upgrade_cli"},
  };
  for (const auto& c : cases) {
    const RelayHealthResponse health{"ok", "1.2.3", c.protocol, c.min_cli};
    const auto verdict = check_cli_compatibility(health, kCliVersion);
    EXPECT_EQ(verdict.kind, c.kind) << c.min_cli.value_or("-");
    // An issue must exist exactly when the verdict is incompatible; without this check a missing
    // issue would silently skip the comparisons below.
    ASSERT_EQ(verdict.issue.has_value(), c.kind == Kind::incompatible);
    if (verdict.issue) {
      EXPECT_EQ(verdict.issue->reason, c.reason);
      EXPECT_EQ(verdict.issue->action, c.action);
      EXPECT_EQ(verdict.issue->server_version, "1.2.3");
      EXPECT_EQ(verdict.issue->min_cli_version, c.min_cli);
    }
  }
}

}  // namespace
}  // namespace quillmox::cli::relay::compatibility
