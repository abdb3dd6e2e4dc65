#include "desktop/commands/config_commands.hpp"

#include <optional>
#include <vector>

#include "base/json/writer.hpp"
#include "base/utf8.hpp"
#include "desktop/sessions/builtin_tools.hpp"
#include "stores/recent_store.hpp"

namespace quillmox::desktop::commands {
namespace json = base::json;

namespace {

// A path as page text: undecodable bytes become U+FFFD.
std::string display_form(const std::filesystem::path& path) {
  return base::utf8_lossy(path.native());
}

void write_tool_entry(json::Writer& w, std::string_view name, std::string_view label,
                      std::string_view kind) {
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("label");
  w.string(label);
  w.key("kind");
  w.string(kind);
  w.end_object();
}

// Every text written has been made valid UTF-8 or came from a JSON reader.
std::string finish(json::Writer&& w) { return std::move(w).finish().value_or(std::string()); }

CommandResult finished(json::Writer&& w) {
  auto text = std::move(w).finish();
  if (!text) return base::fail("failed to encode quillmox config", std::move(text).error());
  return std::move(*text);
}

}  // namespace

using PageTable = stores::ConfigTable<kPageConfigNames>;

json::Read<ConfigDto> ArgKind<ConfigDto>::read(const json::Value& v, const json::Context& ctx) {
  return json::read_table(v, ctx, PageTable::table).map([](stores::Config config) {
    return ConfigDto{std::move(config)};
  });
}

std::string config_json(const stores::Config& config) {
  // Every text written has been made valid UTF-8 or came from a JSON reader.
  return json::table_text(PageTable::table, config, json::Style::kCompact, json::kPageForm)
      .value_or(std::string());
}

CommandResult get_config(CommandContext& ctx) {
  QM_TRY_ASSIGN(const stores::Config config, sessions::load_launcher_config(ctx.state.process.env));
  return config_json(config);
}

CommandResult save_config(CommandContext& ctx, ConfigDto config) {
  QM_TRY_ASSIGN(const auto path, stores::config_file_path(ctx.state.process.env));
  QM_TRY(stores::write_config(config.config, path));
  return json_null();
}

CommandResult list_tools(CommandContext& ctx) {
  QM_TRY_ASSIGN(const stores::Config config, sessions::load_launcher_config(ctx.state.process.env));
  json::Writer w;
  w.begin_array();
  for (const sessions::BuiltinTool& tool : sessions::BUILTIN_TOOLS) {
    write_tool_entry(w, tool.name, tool.label, "builtin");
  }
  for (const stores::CustomTool& tool : config.tools) {
    write_tool_entry(w, tool.name, tool.label.value_or(tool.name), "custom");
  }
  w.end_array();
  return finished(std::move(w));
}

void write_recent_members(json::Writer& w, const stores::RecentRecord& record) {
  w.key("id");
  w.string(record.id);
  w.key("kind");
  w.string(record.kind.str());
  w.key("project");
  w.string(display_form(record.project));
  w.key("relay");
  w.string(record.relay);
}

CommandResult list_recents(CommandContext& ctx) {
  QM_TRY_ASSIGN(const auto path, stores::recent_file_path(ctx.state.process.env));
  QM_TRY_ASSIGN(const auto records, stores::load_recent_records(path));
  json::Writer w;
  w.begin_array();
  for (const stores::RecentRecord& record : records) {
    w.begin_object();
    write_recent_members(w, record);
    w.end_object();
  }
  w.end_array();
  return finish(std::move(w));
}

CommandResult forget_recent(CommandContext& ctx, std::string id) {
  QM_TRY_ASSIGN(const auto path, stores::recent_file_path(ctx.state.process.env));
  // Resolved first without the lock, so a failure creates no file, directory or lock file.
  {
    QM_TRY_ASSIGN(const auto records, stores::load_recent_records(path));
    QM_TRY(stores::find_recent_record(records, id));
  }
  // Resolved again on the locked load: another writer may have changed the list meanwhile.
  std::optional<base::Error> not_found;
  auto updated =
      stores::update_recent_records(path, [&](std::vector<stores::RecentRecord>& records) {
        auto removed = stores::remove_recent_record(records, id);
        if (!removed) not_found = std::move(removed).error();
        return removed.has_value();
      });
  QM_TRY(std::move(updated));
  if (not_found) return tl::unexpected(std::move(*not_found));
  return json_null();
}

CommandResult default_project(CommandContext& ctx) {
  const auto dir = ctx.state.process.current_dir();
  json::Writer w;
  w.string(dir ? display_form(*dir) : std::string());
  return finish(std::move(w));
}

}  // namespace quillmox::desktop::commands
