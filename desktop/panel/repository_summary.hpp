#pragma once
// The git view's summary of a project: repository or not, branch, upstream and divergence, and
// an operation in progress. Reads only.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>

#include "desktop/panel/panel_git.hpp"
#include "desktop/panel/panel_json.hpp"
#include "workspace/git/git_commands.hpp"

namespace quillmox::desktop::panel {

struct GitRepositorySummary {
  bool is_repo = false;
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::optional<std::string> operation;  // rebase, merge, cherry_pick or revert
  friend bool operator==(const GitRepositorySummary&, const GitRepositorySummary&) = default;
};

inline constexpr base::json::Field<GitRepositorySummary> kGitRepositorySummaryFields[] = {
    base::json::field<&GitRepositorySummary::is_repo>("is_repo"),
    base::json::field<&GitRepositorySummary::branch>("branch"),
    base::json::field<&GitRepositorySummary::upstream>("upstream"),
    base::json::field<&GitRepositorySummary::ahead>("ahead"),
    base::json::field<&GitRepositorySummary::behind>("behind"),
    base::json::field<&GitRepositorySummary::operation>("operation"),
};
inline constexpr base::json::Table<GitRepositorySummary> kGitRepositorySummaryTable{
    "struct GitRepositorySummary", kGitRepositorySummaryFields};
inline const base::json::Table<GitRepositorySummary>& json_table(
    std::type_identity<GitRepositorySummary>) {
  return kGitRepositorySummaryTable;
}

// The shared layer's: the two counts of `rev-list --left-right --count`, and the operation a git
// directory's marker entries show.
using workspace::operation_in_progress;
using workspace::parse_ahead_behind;

PanelResult<GitRepositorySummary> read_repository_summary(const GitSetup& setup,
                                                          std::string project);

}  // namespace quillmox::desktop::panel
