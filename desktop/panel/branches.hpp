#pragma once
// Branches, tags and checkout: each body validates before its one mutating git run, so a refused
// command changes nothing, and no name, reference or start point can reach git as an option.
#include <optional>
#include <string>

#include "desktop/panel/panel_git.hpp"

namespace quillmox::desktop::panel {

// "branch name is required", or "invalid branch name" when git's own rule refuses it.
PanelResult<void> validate_branch_name(const GitSetup& setup, const std::string& dir,
                                       const std::string& name);

PanelResult<void> create_git_tag(const GitSetup& setup, std::string project, std::string name,
                                 std::string target);
PanelResult<void> checkout_git_ref(const GitSetup& setup, std::string project,
                                   std::string reference, bool track);
PanelResult<void> create_git_branch(const GitSetup& setup, std::string project, std::string name,
                                    std::optional<std::string> start_point, bool checkout);
PanelResult<void> delete_git_branch(const GitSetup& setup, std::string project, std::string name);
// Renames the current branch.
PanelResult<void> rename_git_branch(const GitSetup& setup, std::string project, std::string name);

}  // namespace quillmox::desktop::panel
