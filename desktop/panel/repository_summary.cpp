/*
 * Builds the summary from a series of git runs in the project's directory: repository check,
 * branch, upstream with its counts, then the operation in progress. A directory that is no
 * repository gives the default summary, not an error. A failing branch or count run fails the
 * whole summary, while a missing upstream or an unanswered git directory query only leaves its
 * field absent.
 */
#include "desktop/panel/repository_summary.hpp"

#include "base/white_space.hpp"
#include "workspace/git/git_commands.hpp"

namespace quillmox::desktop::panel {
namespace {

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The upstream and both counts; none of them without an upstream.
struct Tracking {
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};

PanelResult<Tracking> read_tracking(const GitSetup& setup, const std::string& dir) {
  QM_TRY_ASSIGN(const GitRunOutput upstream,
                run_git(setup, dir, workspace::upstream_args(), kGitTimeoutSeconds));
  // A non-zero exit is read as "no upstream", so the counts, which need one, are not asked for.
  // Only a run that could not be carried out is an error here.
  if (upstream.exit_code != 0) return Tracking{};
  QM_TRY_ASSIGN(const std::string counts,
                run_git_checked(setup, dir, workspace::ahead_behind_args()));
  QM_TRY_ASSIGN(const auto ahead_behind, parse_ahead_behind(counts));
  return Tracking{non_empty(git_trimmed_output(upstream)), ahead_behind.first, ahead_behind.second};
}

std::optional<std::string> find_operation(const GitSetup& setup, const std::string& dir) {
  auto git_dir = run_git_checked(setup, dir, workspace::git_dir_args());
  if (!git_dir) return std::nullopt;
  const std::string trimmed(base::trim_white_space(*git_dir));
  // git may answer with a relative path, which is taken from dir: with dir "/p", ".git" becomes
  // "/p/.git".
  return operation_in_progress(trimmed.starts_with('/') ? trimmed : dir + "/" + trimmed);
}

}  // namespace

PanelResult<GitRepositorySummary> read_repository_summary(const GitSetup& setup,
                                                          std::string project) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY_ASSIGN(const bool repository,
                panel_result(workspace::is_git_repository(git_place(setup, dir),
                                                          panel_run_options(kGitTimeoutSeconds))));
  if (!repository) return GitRepositorySummary{};
  QM_TRY_ASSIGN(const std::string branch,
                run_git_checked(setup, dir, workspace::current_branch_args()));
  // Not const, so that the upstream text can be moved out below.
  QM_TRY_ASSIGN(Tracking tracking, read_tracking(setup, dir));
  return GitRepositorySummary{
      .is_repo = true,
      .branch = non_empty(std::string(base::trim_white_space(branch))),
      .upstream = std::move(tracking.upstream),
      .ahead = tracking.ahead,
      .behind = tracking.behind,
      .operation = find_operation(setup, dir),
  };
}

}  // namespace quillmox::desktop::panel
