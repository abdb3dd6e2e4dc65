#pragma once
// Staging, unstaging and discarding page paths, and applying patches, through the shared git
// layer. Every run that carries a page path reads it as a literal path (git's
// --literal-pathspecs), with "\" made "/", so ":/" or ":!x" can never widen a command to the
// whole repository; a discard deletes only the entry the path names, inside the project, never
// through a link, never the project itself or its .git, and never another repository.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/panel/panel_git.hpp"

namespace quillmox::desktop::panel {

// "at least one path is required", or "invalid repository path" for an empty path, a leading
// "/" or "\", a drive ("C:"), or a ".." component.
PanelResult<void> validate_repo_paths(const std::vector<std::string>& paths);

// One git run with `leading`, "--" and the paths.
PanelResult<void> run_git_with_paths(const GitSetup& setup, const std::string& project,
                                     const std::vector<std::string>& leading,
                                     const std::vector<std::string>& paths);

PanelResult<void> stage_git_paths(const GitSetup& setup, std::string project,
                                  std::vector<std::string> paths);
PanelResult<void> unstage_git_paths(const GitSetup& setup, std::string project,
                                    std::vector<std::string> paths);
PanelResult<void> discard_git_paths(const GitSetup& setup, std::string project,
                                    std::vector<std::string> paths);
// The patch on git apply's standard input; no time-out and no cap on its output.
PanelResult<void> apply_git_patch(const GitSetup& setup, std::string project, std::string patch,
                                  bool cached, bool reverse);

}  // namespace quillmox::desktop::panel
