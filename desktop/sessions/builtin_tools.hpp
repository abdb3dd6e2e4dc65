#pragma once
// The desktop's built-in tools and what a requested session runs.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/command_line/target_command.hpp"
#include "stores/config_store.hpp"

namespace quillmox::desktop::sessions {

struct BuiltinTool {
  std::string_view name;
  std::string_view label;
};

inline constexpr std::array<BuiltinTool, 5> kBuiltinTools = {{
    {"shell", "Shell"},
    {"codex", "Codex"},
    {"claude", "Claude Code"},
    {"opencode", "OpenCode"},
    {"gemini", "Gemini"},
}};

// Byte for byte: "Claude" and "aider" are not built in.
bool is_builtin_tool(std::string_view name);

// The first custom tool of exactly this name, in configuration order; none when there is none.
const stores::CustomTool* find_custom_tool(std::span<const stores::CustomTool> tools,
                                           std::string_view name);

// "unknown tool `{}`".
base::Error unknown_tool(std::string_view name);

// config.json (defaults when it is missing); a failure keeps only the store's own message.
base::Result<stores::Config> load_launcher_config(const base::EnvLookup& env = base::process_env);

// A session as the page asks for it.
struct SessionRequest {
  std::string tool;
  std::optional<std::string> project;
  std::optional<std::string> relay;
};

// The project as given (untrimmed, the current directory when absent), the relay trimmed and
// absent when blank; a built-in name, else the first custom tool of that exact name, else
// "unknown tool `{}`".
base::Result<cli::TargetCommand> resolve_session_record(const SessionRequest& request,
                                                        std::span<const stores::CustomTool> tools);

// Records a started session in recent.json under the store's lock; every failure is dropped.
void remember_recent_session(const cli::TargetCommand& target);

}  // namespace quillmox::desktop::sessions
