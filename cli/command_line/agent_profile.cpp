/*
 * Maps a session kind to a fixed set of behaviour switches and applies the profile's column floor.
 * The builders start from the built-in defaults and turn on what differs. They run once, when the
 * lookup table is first needed, and callers then share its rows by reference.
 */
#include "cli/command_line/agent_profile.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quillmox::cli {
namespace {

AgentProfile builtin_profile() {
  AgentProfile profile;
  profile.builtin = true;
  return profile;
}

AgentProfile shell_profile() {
  AgentProfile profile = builtin_profile();
  profile.shell = true;
  return profile;
}

AgentProfile claude_profile() {
  AgentProfile profile = builtin_profile();
  profile.ctrl_c_ends_at_once = true;
  return profile;
}

AgentProfile codex_profile() {
  AgentProfile profile = builtin_profile();
  profile.min_app_cols = 53;
  profile.light_theme = true;
  profile.welcome_card = true;
  profile.screen_switching = true;
  profile.default_args = {"--no-alt-screen"};
  return profile;
}

AgentProfile opencode_profile() {
  AgentProfile profile = builtin_profile();
  profile.screen_switching = true;
  profile.tracks_mouse = true;
  return profile;
}

using ProfileRow = std::pair<std::string_view, AgentProfile>;

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. gemini and aider need nothing beyond the built-in flag.
const std::array<ProfileRow, 6>& profile_table() {
  static const std::array<ProfileRow, 6> table{{{"shell", shell_profile()},
                                                {"claude", claude_profile()},
                                                {"codex", codex_profile()},
                                                {"opencode", opencode_profile()},
                                                {"gemini", builtin_profile()},
                                                {"aider", builtin_profile()}}};
  return table;
}

}  // namespace

const AgentProfile& agent_profile(std::string_view kind) {
  // Returned for a kind without a row, so a lookup always yields a profile; builtin stays false in
  // it.
  static const AgentProfile plain;
  const auto& table = profile_table();
  const auto* row = std::find_if(table.begin(), table.end(),
                                 [kind](const ProfileRow& entry) { return entry.first == kind; });
  return row == table.end() ? plain : row->second;
}

// With codex's floor of 53, 40 columns become 53 and 80 stay 80; a floor of 0 leaves cols as it
// is.
std::uint16_t widen_app_cols(const AgentProfile& profile, std::uint16_t cols) {
  return std::max(cols, profile.min_app_cols);
}

}  // namespace quillmox::cli
