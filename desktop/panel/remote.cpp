/*
 * Turns an operation name into git arguments, runs them in the project's directory under the
 * remote time-out, and gives back git's text as answer or error.
 */
#include "desktop/panel/remote.hpp"

#include "base/white_space.hpp"
#include "workspace/git/git_commands.hpp"

namespace quillmox::desktop::panel {
PanelResult<std::string> run_git_remote_operation(const GitSetup& setup, std::string project,
                                                  std::string operation, bool force_with_lease) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  const auto args = workspace::remote_operation_args(operation, force_with_lease);
  // The project was resolved first, so a bad project is reported before an unknown operation; git
  // has not started yet.
  if (!args) return tl::unexpected(std::string("unsupported remote operation"));
  QM_TRY_ASSIGN(const GitRunOutput run, run_git(setup, dir, *args, kGitRemoteTimeoutSeconds));
  if (run.exit_code != 0) return tl::unexpected(git_error_text(run));
  const std::string joined = git_output_text(run.output) + git_output_text(run.errors);
  return std::string(base::trim_white_space(joined));
}

}  // namespace quillmox::desktop::panel
