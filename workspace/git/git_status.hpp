#pragma once
// The state of the project's working tree: every staged and unstaged change with a fingerprint
// that changes whenever any of them does, and the summary with the upstream counts.
#include <string>
#include <string_view>

#include "protocol/workspace/payloads.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/git/git_runner.hpp"

namespace quillmox::workspace {

// Branch, the changes sorted by path bytes (staged before unstaged for one path) and the
// fingerprint. Takes no lock.
WorkspaceResult<protocol::GitStatus> handle_git_status(const GitContext& git);

// Branch, upstream with ahead and behind, the three change counts and the status fingerprint.
WorkspaceResult<protocol::GitSummary> handle_git_summary(const GitContext& git);

// A porcelain path (relative to the repository's top level) as a path relative to the project
// root with "/" separators; path_outside_project when it lies outside the project.
WorkspaceResult<std::string> relativize_status_path(std::string_view project_root,
                                                    std::string_view top_level,
                                                    std::string_view git_path);

// 64 lowercase hex digits of SHA-256 over the branch, then per change its path, status, one byte
// 0x01 (staged) or 0x00, and the old path when there is one.
std::string status_fingerprint(std::string_view branch,
                               const std::vector<protocol::GitChange>& changes);

}  // namespace quillmox::workspace
