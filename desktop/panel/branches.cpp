/*
 * Runs the panel's branch, tag and checkout commands. Each one turns the project into a folder,
 * checks the user's words, and ends in run_mutation, the one step that changes the repository. The
 * first failing check returns its text, so the order of checks decides which message the user
 * sees. Checks that need git's own rules use separate runs before the change.
 */
#include "desktop/panel/branches.hpp"

#include <vector>

#include "base/white_space.hpp"
#include "workspace/git/git_commands.hpp"

namespace quillmox::desktop::panel {
namespace {

// Copies the text into an error that converts to a PanelResult of whatever value type the caller
// returns.
tl::unexpected<std::string> refuse(std::string_view text) {
  return tl::unexpected(std::string(text));
}

// Drops git's output, since these commands report only success or an error text.
PanelResult<void> run_mutation(const GitSetup& setup, const std::string& dir,
                               const std::vector<std::string>& args) {
  QM_TRY(run_git_expect_success(setup, dir, args));
  return {};
}

// The trimmed start point when one is given and names a commit; none for a blank one.
PanelResult<std::optional<std::string>> checked_start_point(
    const GitSetup& setup, const std::string& dir, const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  // Trimmed before the dash test, so " -x" is caught as "-x".
  const std::string start(base::trim_white_space(*given));
  if (start.empty()) return std::nullopt;
  constexpr std::string_view kRefusal = "invalid branch start point";
  // Tested before the text goes on a git command line, where a leading dash would be read as an
  // option.
  if (start.starts_with('-')) return refuse(kRefusal);
  // Leaves it to git whether the text names a commit; a miss gives the same refusal as a dash.
  QM_TRY(run_git_check(setup, dir, workspace::verify_commit_args(start), kRefusal));
  return start;
}

}  // namespace

PanelResult<void> validate_branch_name(const GitSetup& setup, const std::string& dir,
                                       const std::string& name) {
  // Two outcomes are kept apart: a check that could not be carried out returns its own error,
  // while a finished check may hold a refusal text.
  QM_TRY_ASSIGN(const std::optional<std::string_view> refusal,
                panel_result(workspace::branch_name_refusal(
                    git_place(setup, dir), name, panel_run_options(kGitTimeoutSeconds))));
  if (refusal) return refuse(*refusal);
  return {};
}

PanelResult<void> create_git_tag(const GitSetup& setup, std::string project, std::string name,
                                 std::string target) {
  // These tests need neither the project nor git, so they come first.
  if (name.empty() || target.empty() || name.starts_with('-') || target.starts_with('-')) {
    return refuse("invalid tag");
  }
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  // Only the name gets a checking run; a target that names nothing is left for the tag command to
  // refuse.
  QM_TRY(run_git_check(setup, dir, workspace::tag_name_check_args(name), "invalid tag name"));
  return run_mutation(setup, dir, workspace::tag_args(name, target));
}

PanelResult<void> checkout_git_ref(const GitSetup& setup, std::string project,
                                   std::string reference, bool track) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  // Whether the reference exists is left to the switch itself.
  if (reference.empty() || reference.starts_with('-')) return refuse("invalid ref");
  return run_mutation(setup, dir, workspace::switch_args(reference, track));
}

PanelResult<void> create_git_branch(const GitSetup& setup, std::string project, std::string name,
                                    std::optional<std::string> start_point, bool checkout) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY(validate_branch_name(setup, dir, name));
  QM_TRY_ASSIGN(const auto start, checked_start_point(setup, dir, start_point));
  // Passes on the trimmed start point, not the text as given; none leaves the choice of start to
  // git.
  return run_mutation(setup, dir, workspace::create_branch_args(name, start, checkout));
}

PanelResult<void> delete_git_branch(const GitSetup& setup, std::string project, std::string name) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY(validate_branch_name(setup, dir, name));
  return run_mutation(setup, dir, workspace::delete_branch_args(name, false));
}

PanelResult<void> rename_git_branch(const GitSetup& setup, std::string project, std::string name) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  // Checks the new name; the old one is not asked for, as the command works on the current branch.
  QM_TRY(validate_branch_name(setup, dir, name));
  return run_mutation(setup, dir, workspace::rename_branch_args(name));
}

}  // namespace quillmox::desktop::panel
