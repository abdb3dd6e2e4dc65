#pragma once
// From the history: revert or cherry-pick one commit, or reset the current branch to it.
#include <string>
#include <string_view>

#include "desktop/panel/panel_git.hpp"

namespace quillmox::desktop::panel {

using workspace::kInvalidCommitIdText;

// 7 to 64 ASCII hex digits, either case; nothing else (no names, no expressions).
bool is_commit_id(std::string_view text) noexcept;

// "revert" or "cherry_pick"; git's trimmed standard output.
PanelResult<std::string> run_commit_action(const GitSetup& setup, std::string project,
                                           std::string action, std::string commit);
// "soft", "mixed" or "hard".
PanelResult<void> reset_to_commit(const GitSetup& setup, std::string project, std::string commit,
                                  std::string mode);

}  // namespace quillmox::desktop::panel
