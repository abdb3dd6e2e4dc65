#pragma once
// Fetch, pull and push as git's configuration of the current branch directs them; a remote that
// asks for credentials fails with git's message, since git can neither prompt nor read input.
#include <string>

#include "desktop/panel/panel_git.hpp"

namespace quillmox::desktop::panel {

// git's standard output followed directly by its standard error, trimmed; on failure the
// standard error alone, trimmed.
PanelResult<std::string> run_git_remote_operation(const GitSetup& setup, std::string project,
                                                  std::string operation, bool force_with_lease);

}  // namespace quillmox::desktop::panel
