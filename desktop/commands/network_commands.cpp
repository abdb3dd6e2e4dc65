/*
 * Checks a relay's health endpoint, filters links before the host opens them, and fetches the
 * Android manifest. The two blocking functions do their HTTP work on the calling thread; their
 * coroutines copy the network settings into a function object, run it through spawn_blocking and
 * await the result. The relay check folds its failures into a verdict, while the manifest fetch
 * returns an error.
 */
#include "desktop/commands/network_commands.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "cli/command_line/definition.hpp"
#include "desktop/config/app_version.hpp"
#include "desktop/relay/relay_compatibility.hpp"
#include "platform/runtime_tasks.hpp"

namespace quillmox::desktop::commands {
namespace {

using platform::HttpFailureKind;

constexpr std::size_t kRedirectLimit = 10;
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kAndroidUserAgent = "QuillMox-GUI/android-update";

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string http_failure_text(const platform::HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailureKind::kBuild: return "builder error";
    case HttpFailureKind::kSend: return "error sending request for url (" + failure.url + ")";
    case HttpFailureKind::kRedirect:
      return "error following redirect for url (" + failure.url + ")";
    // Leaves the switch for the shared text below, which also serves as the return for a value
    // outside the enumerators.
    case HttpFailureKind::kBody: break;
  }
  return "request or response body error";
}

bool is_allowed_url(std::string_view url, const NetworkSettings& settings) {
  if (!url.starts_with(kHttps)) return false;
  std::string_view rest = url;
  while (rest.starts_with(kHttps)) rest.remove_prefix(kHttps.size());
  // Without a delimiter the whole rest is the host. A port or user part stays in it, so "name:443"
  // matches only an entry written that way.
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (std::ranges::find(settings.site_hosts, host) != settings.site_hosts.end()) return true;
  // The untouched url is compared here, not the stripped rest, so an added slash, query or second
  // scheme is refused.
  return host == settings.code_hosting_site && url == settings.repository_page;
}

std::string check_relay_blocking(const std::string& relay_url, const NetworkSettings& settings) {
  // Gives every early return below the same JSON form as a completed check, so the page handles
  // one shape.
  const auto unverified = [](std::string reason) {
    return relay::relay_compatibility_json(
        relay::unverified_relay_compatibility(std::move(reason)));
  };
  // The health address is derived from the relay address first; if that fails, no request is made
  // and the reason is the parser's own message.
  auto health_url = relay::relay_http_base_url(relay_url);
  if (!health_url) return unverified(health_url.error().message());
  if (!platform::http_client_init()) return unverified("builder error");
  platform::HttpGetLimits limits;
  limits.timeout = settings.relay_check_timeout;
  limits.max_body_bytes = settings.body_cap;
  limits.max_redirects = kRedirectLimit;
  auto response = platform::http_request(health_url->href(), limits);
  if (!response) return unverified(http_failure_text(response.error()));
  if (!is_success(response->status)) {
    return unverified("health endpoint returned " + platform::http_reason_phrase(response->status));
  }
  auto answer = relay::parse_relay_health_response(response->body);
  if (!answer) return unverified("error decoding response body");
  return relay::relay_compatibility_json(
      relay::evaluate_relay_compatibility(*answer, config::kAppVersion, cli::kCliVersion));
}

AsyncCommandResult check_relay_compatibility(CommandContext& ctx, std::string relay_url) {
  // A named function object: GCC 12 destroys a lambda temporary of a co_await expression twice.
  auto work = [relay_url = std::move(relay_url), settings = ctx.state.network] {
    return check_relay_blocking(relay_url, settings);
  };
  // The work reads only its own copies of the address and settings, so it does not touch ctx from
  // the pool's thread.
  std::string verdict = co_await ctx.runtime.spawn_blocking(std::move(work));
  co_return verdict;
}

AsyncCommandResult open_url(CommandContext& ctx, std::string url) {
  // The check has to come before the move below, which gives the string away.
  if (!is_allowed_url(url, ctx.state.network)) co_return base::fail("blocked url");
  // The opener is started and not awaited.
  if (auto opened = ctx.host.open_url(std::move(url)); !opened) {
    co_return tl::unexpected(std::move(opened).error());
  }
  co_return json_null();
}

base::Result<std::string> fetch_android_manifest_blocking(const NetworkSettings& settings) {
  if (auto ready = platform::http_client_init(); !ready) {
    return base::fail("failed to create Android update client: " + ready.error().message());
  }
  platform::HttpGetLimits limits;
  limits.timeout = settings.manifest_timeout;
  limits.max_body_bytes = settings.body_cap;
  limits.max_redirects = kRedirectLimit;
  limits.user_agent = std::string(kAndroidUserAgent);
  std::string notes;
  // Endpoints are asked one after another and each gets the full timeout, so two silent ones can
  // take about 16 seconds with the default of 8000 ms.
  for (const std::string& url : settings.android_manifest_urls) {
    std::string note;
    auto response = platform::http_request(url, limits);
    // Has to be tested before the general failure branch, which would otherwise take body errors
    // too and lose the "failed to read response" wording.
    if (!response && response.error().kind == HttpFailureKind::kBody) {
      note = url + ": failed to read response: " + http_failure_text(response.error());
    } else if (!response) {
      note = url + ": " + http_failure_text(response.error());
    } else if (!is_success(response->status)) {
      note = url + ": HTTP " + platform::http_reason_phrase(response->status);
    } else {
      // The first success ends the loop and drops the notes gathered so far. The body is not
      // parsed here: it goes out as one JSON string.
      return json_string(base::utf8_lossy(response->body));
    }
    // The separator goes only between notes. With no endpoints configured the loop never runs and
    // the error ends with an empty list.
    notes += (notes.empty() ? "" : "; ") + note;
  }
  return base::fail("failed to fetch Android update manifest: " + notes);
}

AsyncCommandResult fetch_android_update_manifest(CommandContext& ctx) {
  auto work = [settings = ctx.state.network] { return fetch_android_manifest_blocking(settings); };
  base::Result<std::string> manifest = co_await ctx.runtime.spawn_blocking(std::move(work));
  co_return manifest;
}

}  // namespace quillmox::desktop::commands
