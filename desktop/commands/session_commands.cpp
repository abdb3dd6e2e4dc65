/*
 * Carries out the page's calls on sessions. Creation branches into a relay launch or a local
 * pseudo-terminal whose threads start once both of its ends are in hand; the other calls look
 * their session up by id in the shared `ctx.state.sessions`. The project terminal is driven by
 * commands sent to the session, while its output is read from a locked cell holding the latest
 * state. Bodies answer with JSON text, `null` where there is nothing to tell, and a failed step
 * returns its error at once.
 */
#include "desktop/commands/session_commands.hpp"

#include <algorithm>

#include "base/json/writer.hpp"
#include "base/white_space.hpp"
#include "gui_bridge/bridge_line_reader.hpp"
#include "agent_process/pty_spawn.hpp"
#include "desktop/sessions/builtin_tools.hpp"
#include "desktop/sessions/relay_state_listener.hpp"
#include "desktop/sessions/session_events.hpp"
#include "desktop/sessions/session_threads.hpp"
#include "desktop/sessions/workspace_terminal_bridge.hpp"

namespace quillmox::desktop::commands {
namespace json = base::json;

namespace {

using C = CreateOpts;
constexpr json::Field<C> kCreateOptsFields[] = {
    json::field<&C::id>("id"),           json::field<&C::tool>("tool"),
    json::field<&C::project>("project"), json::field<&C::relay>("relay"),
    json::field<&C::rows>("rows"),       json::field<&C::cols>("cols"),
};
constexpr json::Table<C> kCreateOptsTable{"struct CreateOpts", kCreateOptsFields};

using S = CreatedSession;
constexpr json::Field<S> kCreatedFields[] = {
    json::field<&S::id>("id"),
    json::field<&S::title>("title"),
    json::field<&S::mode>("mode"),
    json::field<&S::log_path>("log_path"),
};
constexpr json::Table<S> kCreatedTable{"struct CreatedSession", kCreatedFields, 3};

namespace bridge = quillmox::gui_bridge;

constexpr std::size_t kLargestTerminalInput = 2097152;
// The relay child drops a command line longer than its bridge limit, and with it the input, so
// larger input goes out as several input commands whose base64 and envelope fit that limit.
constexpr std::size_t kTerminalInputChunk = (gui_bridge::kBridgeLongestLine - 4096) / 4 * 3;

// The common ending of terminal commands that carry no answer: `null` means the send succeeded,
// not that the terminal has already acted on it.
CommandResult send_command(CommandContext& ctx, const std::string& id,
                           bridge::GuiWorkspaceTerminalCommand command) {
  QM_TRY(sessions::send_workspace_terminal_command(ctx.state.sessions, id, command));
  return json_null();
}

// The page's snapshot of the project terminal: every key is written, none left out.
struct TerminalSnapshot {
  // True while the session's state holds a command writer; it does not tell whether a shell is
  // running, which `exited` and `shell_id` speak of.
  bool available = false;
  std::optional<std::string> shell_id;
  std::vector<std::uint8_t> data;
  // Read under the same lock as `data`, so the number and the bytes belong to the same moment.
  std::uint64_t last_output_seq = 0;
  bool exited = false;
  std::optional<std::int32_t> exit_code;
};
constexpr base::json::Field<TerminalSnapshot> kTerminalSnapshotFields[] = {
    base::json::field<&TerminalSnapshot::available>("available"),
    base::json::field<&TerminalSnapshot::shell_id>("shell_id"),
    base::json::field<&TerminalSnapshot::data, sessions::PageBytes>("data"),
    base::json::field<&TerminalSnapshot::last_output_seq>("last_output_seq"),
    base::json::field<&TerminalSnapshot::exited>("exited"),
    base::json::field<&TerminalSnapshot::exit_code>("exit_code"),
};
constexpr base::json::Table<TerminalSnapshot> kTerminalSnapshotTable{"struct TerminalSnapshot",
                                                                     kTerminalSnapshotFields};

// The values are matched to the members of TerminalSnapshot by position, so a member moved there
// must move here too. The caller holds the cell's lock until the text is built.
std::string terminal_snapshot_json(const sessions::WorkspaceTerminalState& state) {
  return sessions::page_payload(
      kTerminalSnapshotTable,
      TerminalSnapshot{state.command_writer.has_value(), state.shell_id, state.output_buffer,
                       state.output_seq, state.exited, state.exit_code});
}

// Takes a number from the shared counter only when the page gave no id; the number 7 becomes "s7".
std::string session_id(AppState& state, const std::string& requested) {
  if (!requested.empty()) return requested;
  return "s" + std::to_string(state.session_numbers.take());
}

// Resolves the tool to a command, starts it on a pseudo-terminal, then splits that into writer,
// reader and child for the session's threads. Failures before the spawn leave nothing to undo; a
// failure after it must kill the child.
base::Result<CreatedSession> start_local_session(CommandContext& ctx, const CreateOpts& opts,
                                                 const stores::Config& config, std::string id,
                                                 std::uint16_t rows, std::uint16_t cols) {
  const sessions::SessionRequest request{opts.tool, opts.project, opts.relay};
  QM_TRY_ASSIGN(cli::TargetCommand target, sessions::resolve_session_record(request, config.tools));
  QM_TRY_ASSIGN(agent_process::PtySpawn spawn,
                agent_process::spawn_pty_command(target, rows, cols, {}));
  auto writer = agent_process::take_pty_writer(spawn.master);
  // The reader is cloned only if the writer was obtained. Otherwise the writer's error is carried
  // over into `reader`, so the one check below covers both failures.
  auto reader = writer ? agent_process::clone_pty_reader(spawn.master)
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
  // The child takes over the whole spawn, so the writer and reader have to be drawn from
  // `spawn.master` before this move.
  start.child = std::make_shared<sessions::PtyChild>(std::move(spawn));
  sessions::spawn_session_threads(ctx.state.sessions, ctx.host_link, std::move(start));
  return CreatedSession{std::move(id), target.kind.str(), "local", std::nullopt};
}

}  // namespace

const json::Table<CreateOpts>& json_table(std::type_identity<CreateOpts>) {
  return kCreateOptsTable;
}

std::string created_session_json(const CreatedSession& session) {
  // The texts came from the page as JSON or are lossy-decoded paths: always UTF-8.
  return json::table_text(kCreatedTable, session).value_or("null");
}

// The configuration is loaded before an id is drawn, so a failed load uses up no number. A relay
// text of blanks only is trimmed to nothing and gives a local session.
CommandResult create_session(CommandContext& ctx, CreateOpts opts) {
  QM_TRY_ASSIGN(stores::Config config, sessions::load_launcher_config());
  std::string id = session_id(ctx.state, opts.id);
  // A page may ask before it knows its size: 0 rows by 0 columns becomes 1 by 1.
  const std::uint16_t rows = std::max<std::uint16_t>(opts.rows, 1);
  const std::uint16_t cols = std::max<std::uint16_t>(opts.cols, 1);
  // This is a view into `opts.relay`, so `opts` must stay whole until `relay_url` below has made
  // its own copy. The request keeps the text as sent, while `relay_url` gets the trimmed one.
  const std::string_view relay =
      opts.relay ? base::trim_white_space(*opts.relay) : std::string_view();
  if (!relay.empty()) {
    sessions::RelayLaunch launch{.request = {opts.tool, opts.project, opts.relay},
                                 .id = std::move(id),
                                 .rows = rows,
                                 .cols = cols,
                                 .relay_url = std::string(relay),
                                 .executable = ctx.state.relay_executable};
    QM_TRY_ASSIGN(
        CreatedSession created,
        sessions::start_relay_session(ctx.state.sessions, ctx.host_link, config.tools, launch));
    return created_session_json(created);
  }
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

// The entry leaves the table first, so this call alone owns it while it is stopped and its child
// closed. An id that is not there also answers `null`, which makes closing twice harmless.
CommandResult close_session(CommandContext& ctx, std::string id) {
  if (std::optional<sessions::ManagedSession> entry = ctx.state.sessions.remove(id)) {
    entry->running->stop();
    sessions::close_session_child(std::move(entry->child));
  }
  return json_null();
}

// Answers `null` in three cases: the session has no relay cell, the cell's lock cannot be had, or
// no snapshot has been stored yet.
CommandResult get_relay_state(CommandContext& ctx, std::string id) {
  std::shared_ptr<sessions::RelayStateCell> cell = ctx.state.sessions.relay_state(id);
  if (!cell) return json_null();
  std::optional<bridge::GuiRelayStateSnapshot> snapshot;
  // The guard lives only for this statement: the snapshot is copied out and the JSON is built with
  // the lock released.
  if (auto stored = cell->lock()) snapshot = **stored;
  if (!snapshot) return json_null();
  return sessions::serialize_relay_state_payload(
      sessions::relay_state_payload_from_snapshot(std::move(id), *snapshot));
}

// The attach command goes first, so a failed send ends the call before any state is read. The
// answer is what the cell holds at that moment; this body does not wait for output that the attach
// may bring.
CommandResult attach_workspace_terminal(CommandContext& ctx, std::string id) {
  QM_TRY(
      sessions::send_workspace_terminal_command(ctx.state.sessions, id, bridge::TerminalAttach{}));
  QM_TRY_ASSIGN(std::shared_ptr<sessions::WorkspaceTerminalCell> cell,
                ctx.state.sessions.workspace_terminal(id));
  auto state = cell->lock();
  if (!state) return base::fail("workspace terminal state poisoned");
  return terminal_snapshot_json(**state);
}

CommandResult detach_workspace_terminal(CommandContext& ctx, std::string id) {
  return send_command(ctx, id, bridge::TerminalDetach{});
}

// TerminalResize takes columns before rows, the reverse of the parameters here: 24 rows and 0
// columns are sent as {1, 24}.
CommandResult resize_workspace_terminal(CommandContext& ctx, std::string id, std::uint16_t rows,
                                        std::uint16_t cols) {
  return send_command(
      ctx, id,
      bridge::TerminalResize{std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1)});
}

CommandResult close_workspace_terminal(CommandContext& ctx, std::string id) {
  return send_command(ctx, id, bridge::TerminalClose{});
}

// The size is checked before anything is sent, so refused input never arrives in part. Input that
// fits one chunk, empty input included, goes out as a single command without copying the bytes.
CommandResult write_workspace_terminal(CommandContext& ctx, std::string id, ByteArray data) {
  if (data.bytes.size() > kLargestTerminalInput) {
    return base::fail("workspace terminal input exceeds 2 MiB");
  }
  if (data.bytes.size() <= kTerminalInputChunk) {
    return send_command(ctx, id, bridge::TerminalInput{std::move(data.bytes)});
  }
  // Chunks go out in order, and the minimum keeps the last one inside the buffer: with a chunk of
  // 300, 700 bytes would go as 0–300, 300–600 and 600–700. A failed send ends the loop, and the
  // chunks before it have already gone.
  for (std::size_t at = 0; at < data.bytes.size(); at += kTerminalInputChunk) {
    const auto first = data.bytes.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = data.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                               at + kTerminalInputChunk, data.bytes.size()));
    QM_TRY(sessions::send_workspace_terminal_command(
        ctx.state.sessions, id, bridge::TerminalInput{std::vector<std::uint8_t>(first, last)}));
  }
  return json_null();
}

}  // namespace quillmox::desktop::commands
