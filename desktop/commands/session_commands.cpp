#include "desktop/commands/session_commands.hpp"

#include <algorithm>

#include "base/json/writer.hpp"
#include "base/white_space.hpp"
#include "cli/relay/pty_spawn.hpp"
#include "desktop/sessions/builtin_tools.hpp"
#include "desktop/sessions/session_threads.hpp"

namespace quillmox::desktop::commands {
namespace json = base::json;

namespace {

using json::assign;
using json::Context;
using json::Field;
using json::ReadStatus;
using json::Value;

constexpr Field<CreateOpts> kCreateOptsFields[] = {
    {"id", true,
     [](const Value& v, const Context& c, CreateOpts& o) {
       return assign(json::read_string(v, c), o.id);
     }},
    {"tool", true,
     [](const Value& v, const Context& c, CreateOpts& o) {
       return assign(json::read_string(v, c), o.tool);
     }},
    {"project", false,
     [](const Value& v, const Context& c, CreateOpts& o) {
       return assign(json::read_optional(v, c, json::read_string), o.project);
     }},
    {"relay", false,
     [](const Value& v, const Context& c, CreateOpts& o) {
       return assign(json::read_optional(v, c, json::read_string), o.relay);
     }},
    {"rows", true,
     [](const Value& v, const Context& c, CreateOpts& o) {
       return assign(json::read_u16(v, c), o.rows);
     }},
    {"cols", true,
     [](const Value& v, const Context& c, CreateOpts& o) {
       return assign(json::read_u16(v, c), o.cols);
     }},
};
constexpr json::RecordShape kCreateOptsShape{"struct CreateOpts",
                                             "struct CreateOpts with 6 elements", 6};

std::string session_id(AppState& state, const std::string& requested) {
  if (!requested.empty()) return requested;
  return "s" + std::to_string(state.session_numbers.take());
}

base::Result<CreatedSession> start_local_session(CommandContext& ctx, const CreateOpts& opts,
                                                 const cli::Config& config, std::string id,
                                                 std::uint16_t rows, std::uint16_t cols) {
  const sessions::SessionRequest request{opts.tool, opts.project, opts.relay};
  QM_TRY_ASSIGN(cli::TargetCommand target, sessions::resolve_session_record(request, config.tools));
  QM_TRY_ASSIGN(cli::PtySpawn spawn, cli::spawn_pty_command(target, rows, cols, {}));
  auto writer = cli::take_pty_writer(spawn.master);
  auto reader = writer ? cli::clone_pty_reader(spawn.master)
                       : base::Result<platform::PtyReader>(tl::unexpected(writer.error()));
  if (!reader) {
    // Nothing of a half-made session is left running.
    (void)spawn.child.kill();
    return tl::unexpected(std::move(reader).error());
  }
  sessions::SessionStart start;
  start.id = id;
  start.output =
      std::make_unique<sessions::OutputReaderOf<platform::PtyReader>>(std::move(*reader));
  start.input = std::make_unique<sessions::PtyInput>(std::move(*writer));
  start.child = std::make_shared<sessions::PtyChild>(std::move(spawn));
  sessions::spawn_session_threads(ctx.state.sessions, ctx.host, std::move(start));
  return CreatedSession{std::move(id), target.kind.str(), "local", std::nullopt};
}

}  // namespace

base::json::Read<CreateOpts> ArgKind<CreateOpts>::read(const base::json::Value& v,
                                                       const base::json::Context& ctx) {
  CreateOpts opts;
  if (auto r = json::read_record<CreateOpts>(v, ctx, kCreateOptsShape, kCreateOptsFields, opts);
      !r) {
    return tl::unexpected(std::move(r).error());
  }
  return opts;
}

std::string created_session_json(const CreatedSession& session) {
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.string(session.id);
  w.key("title");
  w.string(session.title);
  w.key("mode");
  w.string(session.mode);
  w.key("log_path");
  if (session.log_path) {
    w.string(*session.log_path);
  } else {
    w.null();
  }
  w.end_object();
  // The texts came from the page as JSON or are lossy-decoded paths: always UTF-8.
  return std::move(w).finish().value_or("null");
}

CommandResult create_session(CommandContext& ctx, CreateOpts opts) {
  QM_TRY_ASSIGN(cli::Config config, sessions::load_launcher_config());
  std::string id = session_id(ctx.state, opts.id);
  const std::uint16_t rows = std::max<std::uint16_t>(opts.rows, 1);
  const std::uint16_t cols = std::max<std::uint16_t>(opts.cols, 1);
  QM_TRY_ASSIGN(CreatedSession created,
                start_local_session(ctx, opts, config, std::move(id), rows, cols));
  return created_session_json(created);
}

CommandResult write_session(CommandContext& ctx, std::string id, std::string data) {
  QM_TRY(ctx.state.sessions.write(id, data));
  return json_null();
}

CommandResult resize_session(CommandContext& ctx, std::string id, std::uint16_t rows,
                             std::uint16_t cols) {
  QM_TRY(ctx.state.sessions.resize_session_child(id, rows, cols));
  return json_null();
}

CommandResult close_session(CommandContext& ctx, std::string id) {
  if (std::optional<sessions::ManagedSession> entry = ctx.state.sessions.remove(id)) {
    entry->running->stop();
    (void)entry->child->kill();
  }
  return json_null();
}

}  // namespace quillmox::desktop::commands
