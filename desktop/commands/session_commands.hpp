#pragma once
// The page's session commands: create, type into, resize and close terminal sessions, read a relay
// session's state and drive its shared project terminal.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "desktop/commands/command_args.hpp"
#include "desktop/commands/command_context.hpp"
#include "desktop/sessions/relay_launch.hpp"

namespace quillmox::desktop::commands {

// The page's request for a new session.
struct CreateOpts {
  std::string id;  // empty: the next generated id
  std::string tool;
  std::optional<std::string> project;
  std::optional<std::string> relay;  // a relay session when present and not blank
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// `id`, `tool`, `rows` and `cols` required ("missing field `{}`"); unknown keys ignored.
const base::json::Table<CreateOpts>& json_table(std::type_identity<CreateOpts>);

// {"id":…,"title":…,"mode":"local"|"relay","log_path":…|null}
using sessions::CreatedSession;
std::string created_session_json(const CreatedSession& session);

CommandResult create_session(CommandContext& ctx, CreateOpts opts);
CommandResult write_session(CommandContext& ctx, std::string id, std::string data);
CommandResult resize_session(CommandContext& ctx, std::string id, std::uint16_t rows,
                             std::uint16_t cols);
CommandResult close_session(CommandContext& ctx, std::string id);
CommandResult get_relay_state(CommandContext& ctx, std::string id);

// {"available":…,"shell_id":…,"data":[…],"last_output_seq":N,"exited":…,"exit_code":…}
CommandResult attach_workspace_terminal(CommandContext& ctx, std::string id);
CommandResult detach_workspace_terminal(CommandContext& ctx, std::string id);
// Each at least 1.
CommandResult resize_workspace_terminal(CommandContext& ctx, std::string id, std::uint16_t rows,
                                        std::uint16_t cols);
CommandResult close_workspace_terminal(CommandContext& ctx, std::string id);
// "workspace terminal input exceeds 2 MiB" above 2,097,152 bytes, with nothing sent.
CommandResult write_workspace_terminal(CommandContext& ctx, std::string id, ByteArray data);

}  // namespace quillmox::desktop::commands
