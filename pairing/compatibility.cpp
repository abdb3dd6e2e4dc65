/*
 * Decides whether this CLI can work with a relay by asking the relay for its health.
 * check_relay_compatibility maps the relay URL, fetches and parses the answer, and passes it to
 * check_cli_compatibility, which does no I/O. The steps before that report errors as results, and
 * only check_relay_compatibility turns them into the verdict unknown, dropping their text.
 */
#include "pairing/compatibility.hpp"

#include <boost/asio/awaitable.hpp>

#include "base/json/table.hpp"
#include "base/semver.hpp"
#include "platform/runtime_http_get.hpp"

namespace quillmox::pairing::compatibility {

namespace {

namespace json = base::json;

using H = RelayHealthResponse;
// The order is that of the array form. Status and version are both strings, so swapping them would
// still compile and parse.
constexpr json::Field<H> kHealthFields[] = {
    json::field<&H::status>("status"),
    json::field<&H::version>("version"),
    json::field<&H::protocol_version>("protocol_version"),
    json::field<&H::min_cli_version>("min_cli_version"),
};
constexpr json::Table<H> kHealthTable{"struct RelayHealthResponse", kHealthFields};

}  // namespace

base::Result<RelayHealthResponse> parse_relay_health(std::string_view body) {
  return json::read_table_text(body, kHealthTable);
}

// Named locals around each co_await: g++ 12 mishandles temporaries inside co_await expressions.
// On the runtime's own sockets: a child that loaded the HTTP client library for this one request
// would keep it mapped for the rest of the session.
boost::asio::awaitable<base::Result<RelayHealthResponse>> fetch_relay_health(
    platform::Runtime& runtime, base::Url health_url, HealthLimits limits) {
  platform::HttpGetLimits request;  // no redirects: a redirect is an answer that is not 2xx
  request.timeout = limits.timeout;
  request.max_body_bytes = limits.max_body_bytes;
  auto pending = platform::runtime_http_get(runtime, std::move(health_url), std::move(request));
  base::Result<platform::HttpResponse> response = co_await std::move(pending);
  if (!response) co_return tl::unexpected(std::move(response).error());
  // The status is tested before the body is parsed, so an error page is never read as a health
  // answer.
  if (response->status < 200 || response->status > 299) {
    co_return base::fail("relay health answered HTTP " + std::to_string(response->status));
  }
  co_return parse_relay_health(response->body);
}

// The URL is taken by value because the coroutine's frame must own it across suspensions; the
// runtime is a reference and must outlive the wait.
boost::asio::awaitable<CliCompatibilityVerdict> check_relay_compatibility(
    platform::Runtime& runtime, std::string relay_url, HealthLimits limits) {
  auto health_url = map_relay_url_to_http(relay_url);
  if (!health_url) co_return CliCompatibilityVerdict::unknown();
  auto pending = fetch_relay_health(runtime, std::move(*health_url), limits);
  auto health = co_await std::move(pending);
  if (!health) co_return CliCompatibilityVerdict::unknown();
  co_return check_cli_compatibility(*health, kCliVersion);
}

// The parameters are not in the struct's order, where the reason comes first.
CompatibilityIssue new_compatibility_issue(std::string_view action, std::string_view server_version,
                                           std::optional<std::string> min_cli_version,
                                           std::string reason) {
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

  // Slashes go first so that "/relay/ws/" is seen to end in "/ws"; it becomes "/relay" and then
  // "/relay/". A bare "/ws" becomes "/", and "/news" keeps its name because the test includes the
  // slash.
  std::string path = url.pathname();
  while (path.ends_with('/')) path.pop_back();
  if (path.ends_with("/ws")) path.resize(path.size() - 3);
  url.set_pathname(path + "/");
  url.fragment.reset();
  return url;
}

CliCompatibilityVerdict check_cli_compatibility(const RelayHealthResponse& health,
                                                std::string_view cli_version) {
  // An absent protocol counts as 1 and passes, while an explicit 0 asks for a server upgrade and 2
  // for a CLI upgrade. Testing for 0 finds every older protocol only while kRelayProtocolVersion
  // is 1.
  const std::uint16_t protocol = health.protocol_version.value_or(1);
  if (protocol != kRelayProtocolVersion) {
    return CliCompatibilityVerdict::incompatible(new_compatibility_issue(
        protocol == 0 ? "upgrade_server" : "upgrade_cli", health.version, health.min_cli_version,
        "unsupported relay protocol " + std::to_string(protocol)));
  }
  if (!health.min_cli_version) return CliCompatibilityVerdict::compatible();
  const auto ours = base::parse_semver(cli_version);
  const auto minimum = base::parse_semver(*health.min_cli_version);
  // The first two tests must precede the comparison, which dereferences both versions. An equal
  // version passes; 0.1.4 fails against 0.1.10, as the parts compare as numbers and not as text.
  if (!ours || !minimum || base::compare_semver(*ours, *minimum) >= 0) {
    return CliCompatibilityVerdict::compatible();
  }
  return CliCompatibilityVerdict::incompatible(new_compatibility_issue(
      "upgrade_cli", health.version, health.min_cli_version,
      "CLI " + std::string(cli_version) + " is below required " + *health.min_cli_version));
}

}  // namespace quillmox::pairing::compatibility
