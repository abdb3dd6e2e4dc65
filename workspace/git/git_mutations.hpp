#pragma once
// The git operations that change the repository (besides fetch, pull and push). Each holds the
// mutation lock while it changes the repository and until its result, with a fresh summary, is
// built. Argument checks that need no repository come before the lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace/payloads.hpp"
#include "protocol/workspace/request.hpp"
#include "workspace/git/git_runner.hpp"

namespace quillmox::workspace {

inline constexpr std::size_t kCommitMessageLimit = 1048576;
// Kept for the day the child offers no input pipe; with pipes it cannot happen.
inline constexpr std::string_view kApplyStdinUnavailableText = "git apply stdin unavailable";
inline constexpr std::string_view kInvalidStartPointText = "invalid start point";
inline constexpr std::string_view kInvalidCommitMessageText = "invalid commit message";

// "quillmox-workspace-commit-{stamp}.txt" in `dir` (create_commit_message_file of the shared
// layer); `stamp` gives nanoseconds since 1970.
WorkspaceResult<CommitMessageFile> create_commit_message_file(
    std::string_view dir, std::string_view message, const std::function<std::uint64_t()>& stamp);

// "git-{ms since 1970}" and a fresh summary; the summary's error is the answer.
WorkspaceResult<protocol::GitMutationResult> git_mutation_result(const GitContext& git);

// Under the lock: git with exactly `args` must succeed, then the result.
WorkspaceResult<protocol::GitMutationResult> run_git_mutation(const GitContext& git,
                                                              const GitArgs& args);

// Under the lock: the paths checked, then git with literal pathspecs, `leading`, "--" and the
// paths, "\" made "/". Staging is this with "add".
WorkspaceResult<protocol::GitMutationResult> run_git_path_mutation(
    const GitContext& git, const GitArgs& leading, const std::vector<std::string>& paths);

// "branch name is required" or "invalid branch name" (check-ref-format --branch).
WorkspaceResult<void> check_branch_name(const GitContext& git, std::string_view name);

WorkspaceResult<protocol::GitMutationResult> handle_git_unstage(
    const GitContext& git, const std::vector<std::string>& paths);

// Tracked paths are restored from the index; untracked ones deleted (discard_git_path). A path
// naming the root or holding a .git component refuses the whole request before anything goes.
WorkspaceResult<protocol::GitMutationResult> handle_git_discard(
    const GitContext& git, const std::vector<std::string>& paths);

WorkspaceResult<protocol::GitMutationResult> handle_git_apply_patch(const GitContext& git,
                                                                    std::string patch, bool cached,
                                                                    bool reverse);

WorkspaceResult<protocol::GitMutationResult> handle_git_create_branch(const GitContext& git,
                                                                      std::string_view name,
                                                                      std::string_view start_point);

// The message goes to git through a file of its own in the temporary directory, created
// exclusively with mode 0600 and removed whatever the outcome.
WorkspaceResult<protocol::GitMutationResult> handle_git_commit(const GitContext& git,
                                                               std::string_view message,
                                                               bool amend);

WorkspaceResult<protocol::GitMutationResult> handle_git_reset(const GitContext& git,
                                                              std::string_view oid,
                                                              protocol::GitResetMode mode);

WorkspaceResult<protocol::GitMutationResult> handle_git_commit_action(
    const GitContext& git, protocol::GitCommitActionKind kind, std::string_view oid);

}  // namespace quillmox::workspace
