#pragma once
// The git view's reads: the project's changed paths, the diff of one path, one commit shown in
// full, and the history page by page. All are limited to the project directory, which may be a
// subdirectory of a larger repository.
#include <optional>
#include <string>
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

template <>
struct RecordFields<WorkspaceGitChange> {
  using C = WorkspaceGitChange;
  static constexpr auto fields =
      std::tuple{field("path", &C::path), field("index_status", &C::index_status),
                 field("worktree_status", &C::worktree_status)};
};

struct WorkspaceGitStatus {
  bool is_repo = false;
  std::optional<std::string> branch;
  std::vector<WorkspaceGitChange> changes;
};

template <>
struct RecordFields<WorkspaceGitStatus> {
  using S = WorkspaceGitStatus;
  static constexpr auto fields = std::tuple{
      field("is_repo", &S::is_repo), field("branch", &S::branch), field("changes", &S::changes)};
};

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

template <>
struct RecordFields<HistoryEntry> {
  using H = HistoryEntry;
  static constexpr auto fields =
      std::tuple{field("hash", &H::hash),       field("short_hash", &H::short_hash),
                 field("parents", &H::parents), field("refs", &H::refs),
                 field("author", &H::author),   field("date", &H::date),
                 field("subject", &H::subject)};
};

inline constexpr std::string_view kPrefixNotFoundText = "prefix not found";

// The project root's checks with only its canonical path kept; failures as their message.
PanelResult<std::string> resolve_project_root_for_git(std::string_view project);

// `status --porcelain=v1 -z` records; paths relative to the top of the work tree.
PanelResult<std::vector<WorkspaceGitChange>> parse_porcelain_status(std::string_view output);

// The shared layer's: the components of `path` after those of `base`.
using workspace::path_below;

// The entries of `log -z` records of seven 0x1F-separated fields.
PanelResult<std::vector<HistoryEntry>> parse_history_records(std::string_view output);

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
