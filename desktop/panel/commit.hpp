#pragma once
// Committing the staged changes of the project with the user's message, or amending the last
// commit; a project below the top of its repository never takes along its neighbours' changes.
#include <string>

#include "desktop/panel/panel_git.hpp"

namespace quillmox::desktop::panel {

// git's trimmed standard output of the commit.
PanelResult<std::string> create_git_commit(const GitSetup& setup, std::string project,
                                           std::string message, bool amend);

}  // namespace quillmox::desktop::panel
