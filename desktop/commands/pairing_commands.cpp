/*
 * Lists paired devices, revokes a single pairing and clears stored data. clear_sensitive_data
 * loads the recent records once and uses that list to find the pairings and logs to delete, so the
 * recents are emptied only after those steps: without the records it could not find the projects.
 * The first failing step returns its error at once; what was removed before it stays removed, and
 * its counts are not reported.
 */
#include "desktop/commands/pairing_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/json/writer.hpp"
#include "base/utf8.hpp"
#include "desktop/commands/config_commands.hpp"
#include "desktop/commands/io_error.hpp"
#include "desktop/sessions/relay_launch.hpp"
#include "platform/files.hpp"
#include "pairing/pairing.hpp"
#include "stores/recent_store.hpp"

namespace quillmox::desktop::commands {
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

using enum json::Presence;
constexpr json::Field<ClearOpts> kClearOptsFields[] = {
    json::field<&ClearOpts::pairings>("pairings", kMayBeAbsent),
    json::field<&ClearOpts::logs>("logs", kMayBeAbsent),
    json::field<&ClearOpts::recents>("recents", kMayBeAbsent),
    json::field<&ClearOpts::crash_log>("crash_log", kMayBeAbsent),
};
constexpr json::Table<ClearOpts> kClearOptsTable{"struct ClearOpts", kClearOptsFields, 0};

using R = ClearResult;
constexpr json::Field<R> kClearResultFields[] = {
    json::field<&R::pairings_removed>("pairings_removed"),
    json::field<&R::logs_removed>("logs_removed"),
    json::field<&R::recents_removed>("recents_removed"),
    json::field<&R::crash_log_removed>("crash_log_removed"),
};
constexpr json::Table<R> kClearResultTable{"struct ClearResult", kClearResultFields};

// A paired device: the recent record's page members, then these.
struct PairedDevice {
  bool paired = true;
  std::uint64_t created_at = 0;
  // Worked out at listing time from the pairing's age, not read from the record.
  bool expired = false;
  std::uint64_t last_used_at = 0;
  std::uint64_t use_count = 0;
};
using P = PairedDevice;
constexpr json::Field<P> kPairedFields[] = {
    json::field<&P::paired>("paired"),       json::field<&P::created_at>("created_at"),
    json::field<&P::expired>("expired"),     json::field<&P::last_used_at>("last_used_at"),
    json::field<&P::use_count>("use_count"),
};
constexpr json::Table<P> kPairedTable{"struct PairedDevice", kPairedFields};

constexpr std::uint64_t kPairingLifetimeSecs = 86400;

// The relay child's log of a project; rotated copies beside it are not its concern here.
fs::path session_log_path(const fs::path& project) { return project / ".quillmox" / "cli.log"; }

// Matches "latest-{kind}.png" and names that start with the kind and a dash. For a kind "ab",
// "ab-1.png" matches but "abc-1.png" does not, because the byte after the kind must be the dash.
bool is_pairing_image(std::string_view name, std::string_view kind) {
  if (name.size() < 4 || !name.ends_with(".png")) return false;
  if (name == "latest-" + std::string(kind) + ".png") return true;
  // The size test comes first so that the index stays inside the name.
  return name.size() > kind.size() && name.starts_with(kind) && name[kind.size()] == '-';
}

void remove_pairing_images(const fs::path& project, std::string_view kind) {
  std::error_code error;
  fs::directory_iterator entries(pairing::pairing_dir_path(project), error);
  // A directory that cannot be opened, a missing one included, ends the cleanup quietly; images
  // never make a removal fail.
  if (error) return;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return;
    const fs::path& path = entries->path();
    if (!is_pairing_image(base::utf8_lossy(path.filename().native()), kind)) continue;
    (void)::unlink(path.c_str());  // an image that stays is only an old picture
  }
}

// Whether the file's metadata can be read (links followed).
bool file_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Clamps instead of wrapping: a plain cast would turn 4294967296 into 0.
std::uint32_t saturating_u32(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

base::Status clear_pairings(const std::vector<stores::RecentRecord>& records, ClearResult& result) {
  for (const stores::RecentRecord& record : records) {
    // Looked up before the removal, which does not report whether the record was there. A second
    // entry for the same project and kind finds the file gone and is not counted again.
    if (file_exists(pairing::pairing_session_path(record.project, record.kind))) {
      ++result.pairings_removed;
    }
    QM_TRY(remove_pairing_files(record.project, record.kind));
  }
  return {};
}

base::Status clear_logs(const std::vector<stores::RecentRecord>& records, ClearResult& result) {
  // A project can appear in several records but has one log, so each path is handled once. The
  // pointers lead into `records`, which must not change while they are held.
  std::vector<const fs::path*> visited;
  for (const stores::RecentRecord& record : records) {
    const auto same = [&](const fs::path* seen) {
      return stores::same_project_path(seen->native(), record.project.native());
    };
    if (std::ranges::any_of(visited, same)) continue;
    visited.push_back(&record.project);
    QM_TRY_ASSIGN(const bool removed, remove_file_if_present(session_log_path(record.project)));
    // A log that was already missing is no error and is not counted.
    if (removed) ++result.logs_removed;
  }
  return {};
}

base::Status clear_recents(const fs::path& path) {
  return stores::update_recent_records(path, [](std::vector<stores::RecentRecord>& records) {
    records.clear();
    return true;
  });
}

base::Status clear_crash_log(const ProcessFacts& process, ClearResult& result) {
  const auto path = process.crash_log_path(process.env);
  // With no crash log path there is nothing to remove, and the result keeps its initial value.
  if (!path) return {};
  QM_TRY_ASSIGN(result.crash_log_removed, remove_file_if_present(*path));
  return {};
}

base::Status write_paired_device(json::Writer& w, const stores::RecentRecord& record,
                                 const pairing::PairingSession& pairing, std::uint64_t now) {
  // Guards the unsigned subtraction: a creation time ahead of the clock gives age 0 instead of a
  // huge number, so the pairing is not expired. At 86399 seconds it is still valid, at 86400 it is
  // expired.
  const std::uint64_t age = now > pairing.created_at_unix ? now - pairing.created_at_unix : 0;
  const PairedDevice device{true, pairing.created_at_unix, age >= kPairingLifetimeSecs,
                            record.last_used_at, record.use_count};
  w.begin_object();
  // Both calls write members into the one open object. A failure returns with that object
  // unclosed, so the caller must drop the writer, as list_paired_devices does.
  QM_TRY(write_recent_members(w, record));
  QM_TRY(json::write_members(w, kPairedTable, device));
  w.end_object();
  return {};
}

base::Result<std::vector<stores::RecentRecord>> load_recents(const ProcessFacts& process) {
  QM_TRY_ASSIGN(const auto path, stores::recent_file_path(process.env));
  return stores::load_recent_records(path);
}

}  // namespace

const json::Table<ClearOpts>& json_table(std::type_identity<ClearOpts>) { return kClearOptsTable; }

std::string clear_result_json(const ClearResult& result) {
  return json::table_text(kClearResultTable, result).value_or(std::string());
}

base::Result<bool> remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // Saved at once, since later calls may overwrite errno.
  const int code = errno;
  // An absent file counts as success with false, which lets removals be repeated.
  if (code == ENOENT) return false;
  return base::fail(io_error_to_string(base::Error::from_errno(code)));
}

base::Status remove_pairing_files(const fs::path& project, const cli::SessionKind& kind) {
  const fs::path record = pairing::pairing_session_path(project, kind);
  // The record goes first, and if it cannot be removed the error stops the rest. The steps after
  // it report no failures of their own.
  QM_TRY(remove_file_if_present(record));
  // A writer killed mid-write leaves a copy of the keys beside the record: it goes too.
  if (auto dir = platform::Directory::open(record.parent_path().string()))
    platform::remove_temporary_siblings(*dir, record.filename().string());
  remove_pairing_images(project, kind.str());
  return {};
}

CommandResult list_paired_devices(CommandContext& ctx) {
  QM_TRY_ASSIGN(const auto records, load_recents(ctx.state.process));
  // Read once, so that all devices are judged against the same moment.
  const std::uint64_t now = ctx.state.process.unix_now();
  json::Writer w;
  w.begin_array();
  for (const stores::RecentRecord& record : records) {
    auto pairing =
        pairing::read_pairing_session(pairing::pairing_session_path(record.project, record.kind));
    // A record whose session file is unreadable or absent is left out, so one bad project does not
    // fail the list; an error while writing does.
    if (pairing && *pairing) QM_TRY(write_paired_device(w, record, **pairing, now));
  }
  w.end_array();
  return std::move(w).finish();
}

CommandResult revoke_pairing(CommandContext&, std::string project, std::string kind) {
  // The kind is checked before any path is built from it. Revoking a pairing that is already gone
  // still answers null, and the recent record stays.
  QM_TRY_ASSIGN(const cli::SessionKind checked, sessions::check_session_kind(std::move(kind)));
  QM_TRY(remove_pairing_files(project, checked));
  return json_null();
}

CommandResult clear_sensitive_data(CommandContext& ctx, ClearOpts opts) {
  const ProcessFacts& process = ctx.state.process;
  QM_TRY_ASSIGN(const auto path, stores::recent_file_path(process.env));
  // Loaded whatever the options are, so a failure here stops even a request for the crash log
  // alone.
  QM_TRY_ASSIGN(const auto records, stores::load_recent_records(path));
  ClearResult result;
  if (opts.pairings) QM_TRY(clear_pairings(records, result));
  if (opts.logs) QM_TRY(clear_logs(records, result));
  if (opts.recents) {
    // Counted from the list loaded above, since clear_recents returns only a status.
    result.recents_removed = saturating_u32(records.size());
    QM_TRY(clear_recents(path));
  }
  if (opts.crash_log) QM_TRY(clear_crash_log(process, result));
  return clear_result_json(result);
}

}  // namespace quillmox::desktop::commands
