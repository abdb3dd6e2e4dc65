#include "desktop/commands/config_commands.hpp"

#include <optional>
#include <vector>

#include "base/json/table.hpp"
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

// A row of the tool list.
struct ToolRow {
  std::string name;
  std::string label;
  std::string kind;  // "builtin" or "custom"
};
constexpr json::Field<ToolRow> kToolRowFields[] = {
    json::field<&ToolRow::name>("name"),
    json::field<&ToolRow::label>("label"),
    json::field<&ToolRow::kind>("kind"),
};
constexpr json::Table<ToolRow> kToolRowTable{"struct ToolRow", kToolRowFields};

// A session kind as its name.
struct KindName {
  static json::Read<cli::SessionKind> read(const json::Value& v, const json::Context& ctx) {
    auto name = json::read_string(v, ctx);
    if (!name) return tl::unexpected(std::move(name).error());
    auto kind = cli::parse_session_kind(std::move(*name));
    if (!kind) return ctx.fault(kind.error().message(), v);
    return std::move(*kind);
  }
  static base::Status write(json::Writer& w, const cli::SessionKind& kind, const json::WriteForm&) {
    w.string(kind.str());
    return {};
  }
};

using Recent = stores::RecentRecord;
constexpr json::Field<Recent> kRecentFields[] = {
    json::field<&Recent::id>("id"),
    json::field<&Recent::kind, KindName>("kind"),
    json::field<&Recent::project, json::PathText<stores::path_not_utf8>>("project"),
    json::field<&Recent::relay>("relay"),
};
constexpr json::Table<Recent> kRecentTable{"struct RecentRecord", kRecentFields};

CommandResult finished(base::Result<std::string> text) {
  if (!text) return base::fail("failed to encode quillmox config", std::move(text).error());
  return std::move(*text);
}

}  // namespace

using PageTable = stores::ConfigTable<kPageConfigNames>;

json::Read<ConfigDto> ArgKind<ConfigDto>::read(const json::Value& v, const json::Context& ctx) {
  return json::read_table(v, ctx, PageTable::kTable).map([](stores::Config config) {
    return ConfigDto{std::move(config)};
  });
}

std::string config_json(const stores::Config& config) {
  // Every text written has been made valid UTF-8 or came from a JSON reader.
  return json::table_text(PageTable::kTable, config, json::Style::kCompact, json::kPageForm)
      .value_or(std::string());
}

CommandResult get_config(CommandContext& ctx) {
  QM_TRY_ASSIGN(const auto path, stores::config_file_path(ctx.state.process.env));
  auto config = stores::load_config(path);
  // The page shows this to the user: which file, and what is wrong with it.
  if (!config) return base::fail(config.error().full_text());
  return config_json(*config);
}

CommandResult save_config(CommandContext& ctx, ConfigDto config) {
  QM_TRY_ASSIGN(const auto path, stores::config_file_path(ctx.state.process.env));
  QM_TRY_ASSIGN(const auto kept, stores::write_config_keeping_unreadable(config.config, path));
  if (!kept) return json_null();
  json::Writer w;
  w.begin_object();
  w.key("kept_unreadable");
  w.string(display_form(*kept));
  w.end_object();
  // Made valid UTF-8 above.
  return std::move(w).finish().value_or(std::string());
}

CommandResult list_tools(CommandContext& ctx) {
  QM_TRY_ASSIGN(const stores::Config config, sessions::load_launcher_config(ctx.state.process.env));
  std::vector<ToolRow> rows;
  for (const sessions::BuiltinTool& tool : sessions::kBuiltinTools) {
    rows.push_back({std::string(tool.name), std::string(tool.label), "builtin"});
  }
  for (const stores::CustomTool& tool : config.tools) {
    rows.push_back({tool.name, tool.label.value_or(tool.name), "custom"});
  }
  return finished(json::codec_text<json::ListOf<json::RecordOf<kToolRowTable>>>(rows));
}

base::Status write_recent_members(json::Writer& w, const stores::RecentRecord& record) {
  return json::write_members(w, kRecentTable, record, json::kPageForm);
}

CommandResult list_recents(CommandContext& ctx) {
  QM_TRY_ASSIGN(const auto path, stores::recent_file_path(ctx.state.process.env));
  QM_TRY_ASSIGN(const auto records, stores::load_recent_records(path));
  // Every text written has been made valid UTF-8 or came from a JSON reader.
  return json::codec_text<json::ListOf<json::RecordOf<kRecentTable>>>(
             records, json::Style::kCompact, json::kPageForm)
      .value_or(std::string());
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
  // Made valid UTF-8 above.
  return std::move(w).finish().value_or(std::string());
}

}  // namespace quillmox::desktop::commands
