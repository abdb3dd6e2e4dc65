#pragma once
// The commands that reach outside: the relay check, links opened in the browser and the Android
// update manifest. Their network work runs on the runtime's blocking pool.
#include <string>
#include <string_view>

#include "desktop/commands/command_context.hpp"
#include "desktop/commands/network_settings.hpp"
#include "platform/http_get.hpp"

namespace quillmox::desktop::commands {

// The client's text for a failed request: "builder error", "error sending request for url
// ({url})", "error following redirect for url ({url})", "request or response body error".
std::string http_failure_text(const platform::HttpFailure& failure);

// "https://" (further ones directly after it skipped), then a host up to "/", "?" or "#" that is
// one of the sites' hosts; or exactly the repository page. Nothing folded, decoded or trimmed.
bool is_allowed_url(std::string_view url, const NetworkSettings& settings);

// The verdict's JSON form; every failure is an unverified verdict with its reason.
std::string check_relay_blocking(const std::string& relay_url, const NetworkSettings& settings);
AsyncCommandResult check_relay_compatibility(CommandContext& ctx, std::string relay_url);

AsyncCommandResult open_url(CommandContext& ctx, std::string url);

// The first manifest an endpoint answers, as lossy UTF-8 text.
base::Result<std::string> fetch_android_manifest_blocking(const NetworkSettings& settings);
AsyncCommandResult fetch_android_update_manifest(CommandContext& ctx);

}  // namespace quillmox::desktop::commands
