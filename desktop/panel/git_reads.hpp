#pragma once
// The git view's reads: the project's changed paths, the diff of one path, one commit shown in
// full, and the history page by page. All are limited to the project directory, which may be a
// subdirectory of a larger repository.
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include "desktop/panel/panel_git.hpp"
#include "desktop/panel/panel_json.hpp"
#include "desktop/panel/workspace_files.hpp"

namespace quillmox::desktop::panel {

struct WorkspaceGitChange {
  std::string path;
  std::optional<std::string> index_status;
  std::optional<std::string> worktree_status;
  friend bool operator==(const WorkspaceGitChange&, const WorkspaceGitChange&) = default;
};

inline constexpr base::json::Field<WorkspaceGitChange> kWorkspaceGitChangeFields[] = {
    base::json::field<&WorkspaceGitChange::path>("path"),
    base::json::field<&WorkspaceGitChange::index_status>("index_status"),
    base::json::field<&WorkspaceGitChange::worktree_status>("worktree_status"),
};
inline constexpr base::json::Table<WorkspaceGitChange> kWorkspaceGitChangeTable{
    "struct WorkspaceGitChange", kWorkspaceGitChangeFields};
inline const base::json::Table<WorkspaceGitChange>& json_table(
    std::type_identity<WorkspaceGitChange>) {
  return kWorkspaceGitChangeTable;
}

struct WorkspaceGitStatus {
  bool is_repo = false;
  std::optional<std::string> branch;
  std::vector<WorkspaceGitChange> changes;
};

inline constexpr base::json::Field<WorkspaceGitStatus> kWorkspaceGitStatusFields[] = {
    base::json::field<&WorkspaceGitStatus::is_repo>("is_repo"),
    base::json::field<&WorkspaceGitStatus::branch>("branch"),
    base::json::field<&WorkspaceGitStatus::changes>("changes"),
};
inline constexpr base::json::Table<WorkspaceGitStatus> kWorkspaceGitStatusTable{
    "struct WorkspaceGitStatus", kWorkspaceGitStatusFields};
inline const base::json::Table<WorkspaceGitStatus>& json_table(
    std::type_identity<WorkspaceGitStatus>) {
  return kWorkspaceGitStatusTable;
}

struct HistoryEntry {
  std::string hash;
  std::string short_hash;
  std::vector<std::string> parents;
  std::vector<std::string> refs;
  std::string author;
  std::string date;
  std::string subject;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

inline constexpr base::json::Field<HistoryEntry> kHistoryEntryFields[] = {
    base::json::field<&HistoryEntry::hash>("hash"),
    base::json::field<&HistoryEntry::short_hash>("short_hash"),
    base::json::field<&HistoryEntry::parents>("parents"),
    base::json::field<&HistoryEntry::refs>("refs"),
    base::json::field<&HistoryEntry::author>("author"),
    base::json::field<&HistoryEntry::date>("date"),
    base::json::field<&HistoryEntry::subject>("subject"),
};
inline constexpr base::json::Table<HistoryEntry> kHistoryEntryTable{"struct HistoryEntry",
                                                                    kHistoryEntryFields};
inline const base::json::Table<HistoryEntry>& json_table(std::type_identity<HistoryEntry>) {
  return kHistoryEntryTable;
}

inline constexpr std::string_view kPrefixNotFoundText = "prefix not found";

// The project root's checks with only its canonical path kept; failures as their message.
PanelResult<std::string> resolve_project_root_for_git(std::string_view project);

// `status --porcelain=v1 -z` records; paths relative to the top of the work tree.
PanelResult<std::vector<WorkspaceGitChange>> parse_porcelain_status(std::string_view output);

// The shared layer's: the components of `path` after those of `base`.
using workspace::path_below;

PanelResult<WorkspaceGitStatus> workspace_git_status(const GitSetup& setup, std::string project);
PanelResult<FilePreviewDto> workspace_file_diff(const GitSetup& setup, std::string project,
                                                std::string relative_path, bool staged);
PanelResult<FilePreviewDto> workspace_commit_diff(const GitSetup& setup, std::string project,
                                                  std::string commit);
PanelResult<std::vector<HistoryEntry>> workspace_git_history(
    const GitSetup& setup, std::string project, std::uint32_t skip, std::uint32_t limit,
    std::optional<std::string> query, std::optional<std::string> author,
    std::optional<std::string> reference);

}  // namespace quillmox::desktop::panel
