#pragma once
// Settings the desktop hands the relay child (environment and resize file), and the ids and
// tokens it makes for it. Stateless: every call reads afresh.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.hpp"
#include "base/result.hpp"
#include "base/terminal_grid.hpp"

namespace quillmox::gui_bridge {

// Keeps ASCII letters, digits, "-" and "_", at most 64 of them.
std::string sanitize_gui_session_id(std::string_view text);

// QUILLMOX_GUI_SESSION_ID sanitized; none when unset, not UTF-8 or empty after sanitizing.
std::optional<std::string> gui_session_id(const base::EnvLookup& env = base::process_env);

// QUILLMOX_GUI_BRIDGE is exactly "1" or "pipe" in any letter case.
bool gui_bridge_enabled(const base::EnvLookup& env = base::process_env);

// Columns, then rows, from the first two white-space separated pieces; both 1..65535. Allocates
// nothing: it runs several times a second.
std::optional<base::TerminalGrid> parse_resize_file_size(std::string_view text);

// A variable as an unsigned 16-bit number: surrounding white space trimmed, an optional "+",
// digits. Anything else, and an unset or non-UTF-8 variable, gives none.
std::optional<std::uint16_t> env_u16(const std::string& name,
                                     const base::EnvLookup& env = base::process_env);

// 64 lowercase hex digits of 32 random bytes; an error when no random bytes can be had.
base::Result<std::string> generate_bridge_token();

}  // namespace quillmox::gui_bridge
