/*
 * Turns a requested tool name into the command a session runs, looking in the built-in table first
 * and in the caller's custom tools second, so a custom tool that reuses a built-in name is not
 * reached by resolving. The functions here keep no state of their own: the tool list comes in as a
 * span, and what is found in it is borrowed, not copied.
 */
#include "desktop/sessions/builtin_tools.hpp"

#include <algorithm>

#include "base/white_space.hpp"
#include "stores/recent_store.hpp"

namespace quillmox::desktop::sessions {

bool is_builtin_tool(std::string_view name) {
  return std::ranges::any_of(kBuiltinTools, [&](const BuiltinTool& t) { return t.name == name; });
}

const stores::CustomTool* find_custom_tool(std::span<const stores::CustomTool> tools,
                                           std::string_view name) {
  const auto found =
      std::ranges::find_if(tools, [&](const stores::CustomTool& t) { return t.name == name; });
  // The pointer leads into the caller's span, so it must not outlive that storage or be used after
  // the list is rebuilt.
  return found == tools.end() ? nullptr : &*found;
}

base::Error unknown_tool(std::string_view name) {
  return base::Error("unknown tool `" + std::string(name) + "`");
}

base::Result<stores::Config> load_launcher_config(const base::EnvLookup& env) {
  auto path = stores::config_file_path(env);
  if (!path) return base::fail(path.error().message());
  auto config = stores::load_config(*path);
  if (!config) return base::fail(config.error().message());
  return config;
}

base::Result<cli::TargetCommand> resolve_session_record(const SessionRequest& request,
                                                        std::span<const stores::CustomTool> tools) {
  std::optional<std::filesystem::path> project;
  if (request.project) project = std::filesystem::path(*request.project);
  std::optional<std::string> relay;
  if (request.relay) {
    // The trimmed text is a view into the request and is copied before it is handed on; a relay of
    // two spaces leaves `relay` unset, just like a request without one.
    const std::string_view trimmed = base::trim_white_space(*request.relay);
    if (!trimmed.empty()) relay = std::string(trimmed);
  }
  if (is_builtin_tool(request.tool)) {
    return cli::builtin_tool_target(request.tool, std::move(project), std::move(relay));
  }
  const stores::CustomTool* custom = find_custom_tool(tools, request.tool);
  if (custom == nullptr) return base::fail(unknown_tool(request.tool));
  return cli::custom_tool_target(custom->name, custom->cmd, custom->args, std::move(project),
                                 std::move(relay));
}

void remember_recent_session(const cli::TargetCommand& target) {
  // The relay child records the same session in the same file; both writers take the store's lock.
  (void)stores::record_recent_session(target);
}

}  // namespace quillmox::desktop::sessions
