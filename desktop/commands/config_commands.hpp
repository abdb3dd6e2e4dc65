#pragma once
// The page's launcher configuration, tool list and recent relay sessions. Every call reads the
// stores afresh; nothing is kept between calls.
#include <string>

#include "desktop/commands/command_args.hpp"
#include "base/json/writer.hpp"
#include "desktop/commands/command_context.hpp"
#include "stores/config_store.hpp"
#include "stores/recent_store.hpp"

namespace quillmox::desktop::commands {

// The configuration as the page sends it: the store's fields, named "struct ConfigDto" and
// "struct CustomToolDto" in type and length errors.
struct ConfigDto {
  stores::Config config;
};

inline constexpr stores::ConfigRecordNames kPageConfigNames{{"struct ConfigDto", 0},
                                                            {"struct CustomToolDto", 3}};

template <>
struct ArgKind<ConfigDto> {
  static base::json::Read<ConfigDto> read(const base::json::Value& v,
                                          const base::json::Context& ctx);
};

// {"default_relay":…,"default_tool":…,"favorites":[…],"tools":[…],"return_to_launcher":…}, every
// absent text as null and every path in display form.
std::string config_json(const stores::Config& config);

// The members "id", "kind", "project" (display form) and "relay" of a recent record.
base::Status write_recent_members(base::json::Writer& w, const stores::RecentRecord& record);

// A failure is answered with its causes: the file, and the parser's line, column and message or
// the size and the limit.
CommandResult get_config(CommandContext& ctx);
// Replaces config.json whole: null, or {"kept_unreadable": path} when the file there did not load
// and its bytes were kept at that path first.
CommandResult save_config(CommandContext& ctx, ConfigDto config);
// The built-in rows, then the custom tools: [{"name":…,"label":…,"kind":"builtin"|"custom"}].
CommandResult list_tools(CommandContext& ctx);
// [{"id":…,"kind":…,"project":…,"relay":…}] in store order.
CommandResult list_recents(CommandContext& ctx);
// Removes the record the selector names; the file is written only after a match.
CommandResult forget_recent(CommandContext& ctx, std::string id);
// The working directory in display form, or "".
CommandResult default_project(CommandContext& ctx);

}  // namespace quillmox::desktop::commands
