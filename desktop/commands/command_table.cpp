/*
 * Holds the table of page commands and finds a row by its exact name. The rows are built at
 * compile time, and a second table, also built then, groups their indices by name length. A lookup
 * goes from the length to a group and compares only the names in it. Both tables are constant, so
 * lookups share no changing state and need no lock. A new row has to fit the counts and length
 * limits checked here, or the build stops.
 */
#include "desktop/commands/command_table.hpp"

#include <algorithm>

#include "desktop/commands/command_runner.hpp"
#include "desktop/commands/config_commands.hpp"
#include "desktop/commands/diagnostics.hpp"
#include "desktop/commands/image_commands.hpp"
#include "desktop/commands/panel_commands.hpp"
#include "desktop/commands/network_commands.hpp"
#include "desktop/commands/pairing_commands.hpp"
#include "desktop/commands/tool_detection.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/panel/branches.hpp"
#include "desktop/panel/commit.hpp"
#include "desktop/panel/commit_actions.hpp"
#include "desktop/panel/git_reads.hpp"
#include "desktop/panel/refs.hpp"
#include "desktop/panel/remote.hpp"
#include "desktop/panel/repository_summary.hpp"
#include "desktop/panel/staging.hpp"
#include "desktop/panel/workspace_files.hpp"

namespace quillmox::desktop::commands {
namespace {

constexpr Mode kSync = Mode::kSync;
constexpr Mode kAsync = Mode::kAsync;

// Names and keys are the page's; keys are read in the order given.
constexpr std::array kCommands = {
    command<kSync, &create_session>("create_session", {"opts"}),
    command<kSync, &write_session>("write_session", {"id", "data"}),
    command<kSync, &resize_session>("resize_session", {"id", "rows", "cols"}),
    command<kSync, &close_session>("close_session", {"id"}),
    command<kSync, &get_relay_state>("get_relay_state", {"id"}),
    command<kSync, &attach_workspace_terminal>("attach_workspace_terminal", {"id"}),
    command<kSync, &detach_workspace_terminal>("detach_workspace_terminal", {"id"}),
    command<kSync, &resize_workspace_terminal>("resize_workspace_terminal", {"id", "rows", "cols"}),
    command<kSync, &close_workspace_terminal>("close_workspace_terminal", {"id"}),
    command<kSync, &write_workspace_terminal>("write_workspace_terminal", {"id", "data"}),
    command<kSync, &get_config>("get_config", {}),
    command<kSync, &save_config>("save_config", {"config"}),
    command<kSync, &list_tools>("list_tools", {}),
    command<kSync, &list_recents>("list_recents", {}),
    command<kSync, &forget_recent>("forget_recent", {"id"}),
    command<kSync, &default_project>("default_project", {}),
    command<kAsync, &detect_tools>("detect_tools", {}),
    command<kSync, &cached_tool_status>("cached_tool_status", {}),
    command<kSync, &list_paired_devices>("list_paired_devices", {}),
    command<kSync, &revoke_pairing>("revoke_pairing", {"project", "kind"}),
    command<kSync, &clear_sensitive_data>("clear_sensitive_data", {"opts"}),
    command<kSync, &diagnostics_command>("diagnostics", {}),
    command<kSync, &read_log_tail_command>("read_log_tail", {"path", "maxBytes"}),
    command<kSync, &build_diagnostics_report_command>("build_diagnostics_report",
                                                      {"appVersion", "generatedAt", "logPath"}),
    command<kSync, &write_text_file_command>("write_text_file", {"path", "contents"}),
    command<kSync, &render_qr>("render_qr", {"data"}),
    command<kSync, &copy_image_png>("copy_image_png", {"bytes"}),
    command<kAsync, &check_relay_compatibility>("check_relay_compatibility", {"relayUrl"}),
    command<kAsync, &open_url>("open_url", {"url"}),
    command<kAsync, &fetch_android_update_manifest>("fetch_android_update_manifest", {}),
    panel_command<&panel::read_repository_summary>("git_repository_summary", {"project"}),
    panel_command<&panel::workspace_git_status>("git_workspace_status", {"project"}),
    panel_command<&panel::list_git_refs>("git_list_refs", {"project"}),
    panel_command<&panel::workspace_file_diff>("git_workspace_diff",
                                               {"project", "relativePath", "staged"}),
    panel_command<&panel::workspace_git_history>(
        "git_workspace_history", {"project", "skip", "limit", "query", "author", "reference"}),
    panel_command<&panel::workspace_commit_diff>("git_workspace_commit_diff",
                                                 {"project", "commit"}),
    panel_command<&panel::stage_git_paths>("git_stage_paths", {"project", "paths"}),
    panel_command<&panel::unstage_git_paths>("git_unstage_paths", {"project", "paths"}),
    panel_command<&panel::discard_git_paths>("git_discard_paths", {"project", "paths"}),
    panel_command<&panel::apply_git_patch>("git_apply_patch",
                                           {"project", "patch", "cached", "reverse"}),
    panel_command<&panel::checkout_git_ref>("git_checkout_ref", {"project", "reference", "track"}),
    panel_command<&panel::run_git_remote_operation>("git_remote_operation",
                                                    {"project", "operation", "forceWithLease"}),
    panel_command<&panel::create_git_commit>("git_create_commit", {"project", "message", "amend"}),
    panel_command<&panel::create_git_branch>("git_create_branch",
                                             {"project", "name", "startPoint", "checkout"}),
    panel_command<&panel::delete_git_branch>("git_delete_branch", {"project", "name"}),
    panel_command<&panel::rename_git_branch>("git_rename_branch", {"project", "name"}),
    panel_command<&panel::create_git_tag>("git_create_tag", {"project", "name", "target"}),
    panel_command<&panel::run_commit_action>("git_commit_action", {"project", "action", "commit"}),
    panel_command<&panel::reset_to_commit>("git_reset_to", {"project", "commit", "mode"}),
    panel_command<&panel::list_workspace_page>("list_workspace_entries",
                                               {"project", "relativePath", "offset", "limit"}),
    panel_command<&panel::read_workspace_file_preview>("read_workspace_file",
                                                       {"project", "relativePath", "maxBytes"}),
};
// The two counts pin the table: adding or dropping a row, or moving one into or out of sync mode,
// stops the build until the number is changed too. The 26 are the 30 rows made by command less the
// four async ones, so no panel_command row runs as sync.
static_assert(kCommands.size() == 51);
static_assert(std::ranges::count(kCommands, kSync, &CommandRow::mode) == 26);

// Set by open_url, 8 bytes, and fetch_android_update_manifest, 29 bytes. A shorter or longer name
// needs the limit moved, as group_by_length refuses it otherwise.
constexpr std::size_t kShortest = 8;
constexpr std::size_t kLongest = 29;
// Reached at 17 bytes, by the names from git_unstage_paths to git_commit_action, so an eighth name
// of that length needs a larger value.
constexpr std::size_t kMaxSameLength = 7;

// Row indices per name length, computed by the compiler.
struct LengthGroup {
  // Slots from count on stay 0, which is also the index of the first row, so only count tells
  // which slots are in use. One byte per index is enough for a table of up to 256 rows.
  std::array<std::uint8_t, kMaxSameLength> rows{};
  std::size_t count = 0;
};

// Runs only in the compiler, where reaching a throw is a build error and not an exception at run
// time. The array has one more entry than the longest length so that a length is its own index;
// entries 0 to 7 stay empty.
consteval std::array<LengthGroup, kLongest + 1> group_by_length() {
  std::array<LengthGroup, kLongest + 1> groups{};
  // Going up through the table keeps each group in table order. Were two rows to share a name,
  // they would land in one group and the lookup would return the earlier.
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const std::size_t length = kCommands[i].name.size();
    // Has to come before the indexing below, as a length of 30 would be past the end of groups.
    if (length < kShortest || length > kLongest) throw "a name outside 8..29 bytes";
    LengthGroup& group = groups[length];
    // Tested before the write, since a full group has no slot left for the index.
    if (group.count == kMaxSameLength) throw "more than seven names of one length";
    // Writes to the first free slot, then counts it: open_url is row 28 and the only name of 8
    // bytes, so its group ends with rows[0] = 28 and count = 1.
    group.rows[group.count++] = static_cast<std::uint8_t>(i);
  }
  return groups;
}

constexpr std::array<LengthGroup, kLongest + 1> kByLength = group_by_length();

}  // namespace

// The span points at static storage, so it and the rows in it stay valid for as long as the
// program runs.
std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
  // The name can have any length, even none, and this test is what keeps the index into kByLength
  // in range.
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  const LengthGroup& group = kByLength[name.size()];
  // For git_reset_to, 12 bytes, the group holds rows 13, 16 and 48: list_recents and detect_tools
  // are compared first and the third one matches.
  for (std::size_t i = 0; i < group.count; ++i) {
    const CommandRow& row = kCommands[group.rows[i]];
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace quillmox::desktop::commands
