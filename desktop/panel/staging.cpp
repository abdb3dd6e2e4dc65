/*
 * Checks page paths as text, resolves the project's directory and hands the work to the shared git
 * layer. Staging and unstaging meet in run_git_with_paths, which gives all paths to one git run,
 * while discarding goes path by path. A patch travels on git's standard input instead. Success
 * carries no value, and a failure comes back as a text for the page.
 */
#include "desktop/panel/staging.hpp"

#include "base/white_space.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::desktop::panel {
namespace {

tl::unexpected<std::string> refuse(std::string_view text) {
  return tl::unexpected(std::string(text));
}

// Splits at both separators and keeps empty parts: "a//b" gives "a", "" and "b".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // i goes one past the last character, so that the final component is added as well.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Judges the text alone, without looking at the disk. Only a component that is exactly ".." is
// refused: "a\..\b" fails, while "..a" and "..." pass.
bool is_repo_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;
  for (const std::string& part : components(path)) {
    if (part == "..") return false;
  }
  return true;
}

// The page's paths as git is given them: "\" made "/", since git reads it as part of a name.
std::vector<std::string> normalised(const std::vector<std::string>& paths) {
  std::vector<std::string> texts;
  for (const std::string& path : paths) texts.push_back(workspace::slash_separated_path(path));
  return texts;
}

PanelResult<void> discard_one(const GitSetup& setup, const std::string& root,
                              const std::string& path) {
  auto discarded = workspace::discard_git_path(git_place(setup, root), path,
                                               panel_run_options(kGitTimeoutSeconds));
  // An untracked path with nothing there is skipped.
  if (!discarded && discarded.error().kind == workspace::GitFaultKind::kMissing) return {};
  return panel_result(std::move(discarded));
}

}  // namespace

PanelResult<void> validate_repo_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return refuse(workspace::kPathRequiredText);
  for (const std::string& path : paths) {
    if (!is_repo_path(path)) return refuse("invalid repository path");
  }
  return {};
}

PanelResult<void> run_git_with_paths(const GitSetup& setup, const std::string& project,
                                     const std::vector<std::string>& leading,
                                     const std::vector<std::string>& paths) {
  // Checked before the project is resolved, so a bad path is reported even when the project does
  // not exist.
  QM_TRY(validate_repo_paths(paths));
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY(
      run_git_expect_success(setup, dir, workspace::literal_path_args(leading, normalised(paths))));
  return {};
}

PanelResult<void> stage_git_paths(const GitSetup& setup, std::string project,
                                  std::vector<std::string> paths) {
  return run_git_with_paths(setup, project, workspace::stage_leading_args(), paths);
}

PanelResult<void> unstage_git_paths(const GitSetup& setup, std::string project,
                                    std::vector<std::string> paths) {
  // The leading arguments depend on whether a head commit exists, so the project is resolved
  // before run_git_with_paths checks the paths. With a bad project and no paths, the project's
  // error is therefore the one returned.
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY_ASSIGN(const bool head,
                panel_result(workspace::has_head_commit(git_place(setup, dir),
                                                        panel_run_options(kGitTimeoutSeconds))));
  return run_git_with_paths(setup, project, workspace::unstage_leading_args(head), paths);
}

PanelResult<void> discard_git_paths(const GitSetup& setup, std::string project,
                                    std::vector<std::string> paths) {
  QM_TRY(validate_repo_paths(paths));
  QM_TRY_ASSIGN(const std::string root, resolve_git_project_dir(project));
  // The first error ends the loop; paths discarded before it are not restored.
  for (const std::string& path : normalised(paths)) QM_TRY(discard_one(setup, root, path));
  return {};
}

PanelResult<void> apply_git_patch(const GitSetup& setup, std::string project, std::string patch,
                                  bool cached, bool reverse) {
  if (!workspace::is_patch_size_allowed(patch.size())) {
    return refuse(workspace::kInvalidPatchSizeText);
  }
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  workspace::GitRunOptions options;  // one loop writes the patch and drains both streams
  options.input = std::move(patch);
  workspace::GitPlace place = git_place(setup, dir);
  place.quiet = false;
  auto run = workspace::run_git_process(place, workspace::apply_patch_args(cached, reverse),
                                        std::move(options));
  // This one failure gets its own wording; the others keep the text panel_result gives them.
  if (!run && run.error().kind == workspace::GitFaultKind::kNotInstalled) {
    return refuse("program not found");
  }
  QM_TRY_ASSIGN(const workspace::GitRun done, panel_result(std::move(run)));
  // A git that ran and refused the patch still counts as a finished run, so its exit code is
  // checked separately.
  if (done.status.code != 0) {
    return tl::unexpected(std::string(base::trim_white_space(git_output_text(done.errors))));
  }
  return {};
}

}  // namespace quillmox::desktop::panel
