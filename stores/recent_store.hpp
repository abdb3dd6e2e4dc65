#pragma once
// recent.json: the relay sessions the user has run, newest first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "cli/command_line/session_kind.hpp"
#include "cli/command_line/target_command.hpp"

namespace quillmox::stores {

struct RecentRecord {
  std::string id;
  cli::SessionKind kind;
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path project;
  std::string relay;
  std::uint64_t last_used_at = 0;  // Unix seconds
  std::uint64_t use_count = 0;
  friend bool operator==(const RecentRecord&, const RecentRecord&) = default;
};

base::Result<std::filesystem::path> recent_file_path(
    const base::EnvLookup& env = base::process_env);

// A missing file is an empty list; records with an invalid kind are dropped.
base::Result<std::vector<RecentRecord>> load_recent_records(const std::filesystem::path& path);
base::Status save_recent_records(const std::vector<RecentRecord>& records,
                                 const std::filesystem::path& path);

// Newest first (then by id), with every id unique.
std::vector<RecentRecord> normalize_recent_records(std::vector<RecentRecord> records);
// Counts a use on the record of the same target, or adds one. False when the target lacks a
// project or a relay (nothing recorded).
bool upsert_recent_record(std::vector<RecentRecord>& records, const cli::TargetCommand& target,
                          std::uint64_t now_unix_seconds);
// A 1-based position ("1", "+1", "01") or an id.
base::Result<std::size_t> find_recent_record(const std::vector<RecentRecord>& records,
                                             std::string_view selector);
base::Result<RecentRecord> remove_recent_record(std::vector<RecentRecord>& records,
                                                std::string_view selector);

// "{kind}-{slug of the project's last component}"; pure: both "\" and "/" separate.
std::string recent_record_base_id(std::string_view kind, const std::filesystem::path& project);
// Two project paths name the same directory by the component rule (drive letter case-blind).
bool same_project_path(std::string_view a, std::string_view b);

// Lock (recent.json.lock beside the file, never replaced), load, change, and save only when
// `change` reports a change. Every load-change-save of the store goes through here.
base::Status update_recent_records(const std::filesystem::path& path,
                                   const std::function<bool(std::vector<RecentRecord>&)>& change);

base::Status record_recent_session(const cli::TargetCommand& target,
                                   const base::EnvLookup& env = base::process_env);
// The warning line for a failed record: the text and each cause, joined by ": ".
std::string recent_session_warning(const base::Error& error, bool chinese);
// record_recent_session; on failure one warning line on standard error, in the language of
// locale_is_chinese.
void record_recent_session_or_warn(const cli::TargetCommand& target);

}  // namespace quillmox::stores
