/*
 * Runs git once for the current branch and once per ref group, turning each listed line into an
 * entry; the first run that fails ends the listing with its error.
 */
#include "desktop/panel/refs.hpp"

#include "base/white_space.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/git_output.hpp"

namespace quillmox::desktop::panel {
PanelResult<std::vector<GitRefEntry>> list_git_refs(const GitSetup& setup, std::string project) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY_ASSIGN(const std::string current_output,
                run_git_checked(setup, dir, workspace::current_branch_args()));
  const std::string_view current = base::trim_white_space(current_output);
  std::vector<GitRefEntry> entries;
  for (const workspace::GitRefGroup& group : workspace::kGitRefGroups) {
    QM_TRY_ASSIGN(const std::string listed,
                  run_git_checked(setup, dir, workspace::short_ref_names_args(group.prefix)));
    workspace::LineSplitter lines(listed);
    while (const auto line = lines.next()) {
      if (line->empty()) continue;
      // The kind is compared too, so a tag sharing the current branch's name stays unmarked. When
      // git names no current branch, nothing matches, because empty lines were skipped above.
      const bool is_current = group.kind == "local" && *line == current;
      entries.push_back(GitRefEntry{std::string(*line), std::string(group.kind), is_current});
    }
  }
  return entries;
}

}  // namespace quillmox::desktop::panel
