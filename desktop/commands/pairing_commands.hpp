#pragma once
// The page's view of stored pairings and the clearing of what the desktop leaves on disk about
// paired phones and past sessions. They work on files only: running sessions keep the pairing
// they have loaded.
#include <filesystem>
#include <string>

#include "cli/command_line/session_kind.hpp"
#include "desktop/commands/command_args.hpp"
#include "desktop/commands/command_context.hpp"

namespace quillmox::desktop::commands {

// What clear_sensitive_data deletes; each false when absent.
struct ClearOpts {
  bool pairings = false;
  bool logs = false;
  bool recents = false;
  bool crash_log = false;
};

// An object of the four booleans, or an array of at most four in field order.
const base::json::Table<ClearOpts>& json_table(std::type_identity<ClearOpts>);

struct ClearResult {
  std::uint32_t pairings_removed = 0;
  std::uint32_t logs_removed = 0;
  std::uint32_t recents_removed = 0;
  bool crash_log_removed = false;
};
// {"pairings_removed":…,"logs_removed":…,"recents_removed":…,"crash_log_removed":…}
std::string clear_result_json(const ClearResult& result);

// True when the file was deleted, false when there was none; any other failure is the bare
// system text ("Is a directory (os error 21)"), no path added.
base::Result<bool> remove_file_if_present(const std::filesystem::path& path);
// The pairing record first (its failure ends it), then the kind's QR images; a QR directory
// that cannot be listed and images that cannot be deleted are passed over.
base::Status remove_pairing_files(const std::filesystem::path& project,
                                  const cli::SessionKind& kind);

// [{"id","kind","project","relay","paired","created_at","expired","last_used_at","use_count"}]
// for every recent record with a readable pairing record, in store order.
CommandResult list_paired_devices(CommandContext& ctx);
// The kind is checked before any path is built.
CommandResult revoke_pairing(CommandContext& ctx, std::string project, std::string kind);
// Pairings, logs, recents, crash log, in that order; the first failure ends it, nothing is
// rolled back.
CommandResult clear_sensitive_data(CommandContext& ctx, ClearOpts opts);

}  // namespace quillmox::desktop::commands
