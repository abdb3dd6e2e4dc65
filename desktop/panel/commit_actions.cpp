/*
 * Checks a commit id and an action or mode word, turns them into git arguments and runs git in the
 * project's folder. The ids are limited to hex digits, so none can be read as an option or a
 * revision expression.
 */
#include "desktop/panel/commit_actions.hpp"

#include "workspace/git/git_commands.hpp"

namespace quillmox::desktop::panel {
bool is_commit_id(std::string_view text) noexcept { return workspace::is_hex_commit_id(text, 7); }

PanelResult<std::string> run_commit_action(const GitSetup& setup, std::string project,
                                           std::string action, std::string commit) {
  // The id and the action are checked before the project is looked up, so their refusals come
  // first.
  if (!is_commit_id(commit)) return tl::unexpected(std::string(workspace::kInvalidCommitIdText));
  const auto args = workspace::commit_action_args(action, commit);
  // Empty arguments mean an unknown action word; no git run is started for it.
  if (!args) return tl::unexpected(std::string("unsupported commit action"));
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY_ASSIGN(const GitRunOutput run, run_git_expect_success(setup, dir, *args));
  return git_trimmed_output(run);
}

PanelResult<void> reset_to_commit(const GitSetup& setup, std::string project, std::string commit,
                                  std::string mode) {
  // Here the project is resolved first, so a bad project is reported ahead of a bad id.
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  if (!is_commit_id(commit)) return tl::unexpected(std::string(workspace::kInvalidCommitIdText));
  const auto args = workspace::reset_args(mode, commit);
  // As above, an unknown mode gives no arguments and ends here, before anything is reset.
  if (!args) return tl::unexpected(std::string("invalid reset mode"));
  QM_TRY(run_git_expect_success(setup, dir, *args));
  return {};
}

}  // namespace quillmox::desktop::panel
