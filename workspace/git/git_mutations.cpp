/*
 * Carries out the requests that change a repository and answers each with a fresh summary. A
 * handler checks its arguments, then mostly passes git's arguments to run_git_mutation or
 * run_git_path_mutation, which take the lock. Discard and patch take it themselves, as their work
 * is not one plain git run. Every success ends in git_mutation_result, and a failed step returns
 * its error at once.
 */
#include "workspace/git/git_mutations.hpp"

#include <algorithm>
#include <chrono>

#include "base/white_space.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/git/git_status.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::workspace {
namespace {

using protocol::GitMutationResult;

// `Duration` sets the unit of the count. A clock set before 1970 gives 0, as a negative count
// would turn into a huge unsigned number.
template <class Duration>
std::uint64_t unix_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<Duration>(since).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::string workspace_commit_file_name(std::uint64_t stamp) {
  return "quillmox-workspace-commit-" + std::to_string(stamp) + ".txt";
}

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

std::string_view reset_word(protocol::GitResetMode mode) {
  switch (mode) {
    case protocol::GitResetMode::kSoft: return "soft";
    case protocol::GitResetMode::kMixed: return "mixed";
    case protocol::GitResetMode::kHard: return "hard";
  }
  // Reached only by a value outside the enumerators; mixed leaves the files of the working tree
  // alone, which hard would not.
  return "mixed";
}

// The underscore is the spelling handed to commit_action_args; git's own command is "cherry-pick".
// Any kind but kCherryPick counts as a revert.
std::string_view commit_action_word(protocol::GitCommitActionKind kind) {
  return kind == protocol::GitCommitActionKind::kCherryPick ? "cherry_pick" : "revert";
}

}  // namespace

WorkspaceResult<CommitMessageFile> create_commit_message_file(
    std::string_view dir, std::string_view message, const std::function<std::uint64_t()>& stamp) {
  // The four-argument overload does the work and calls the naming function with a stamp, so 5
  // gives "quillmox-workspace-commit-5.txt". Its I/O error becomes a workspace error below.
  auto file = create_commit_message_file(dir, message, workspace_commit_file_name, stamp);
  if (!file) return tl::unexpected(workspace_error_from_io(file.error()));
  return std::move(*file);
}

WorkspaceResult<GitMutationResult> git_mutation_result(const GitContext& git) {
  std::string operation_id = "git-" + std::to_string(unix_time<std::chrono::milliseconds>());
  // By now the callers have changed the repository, so an error here does not mean that nothing
  // was done.
  QM_TRY_ASSIGN(protocol::GitSummary summary, handle_git_summary(git));
  return GitMutationResult{std::move(operation_id), std::move(summary)};
}

WorkspaceResult<GitMutationResult> run_git_mutation(const GitContext& git, const GitArgs& args) {
  // The guard is never read but needs its name: it lives until the return value is built, so the
  // summary is read under the same lock as the change.
  QM_TRY_ASSIGN(const GitMutationGuard guard, lock_git_mutations(git));
  QM_TRY(run_git_expect_success(git, args));
  return git_mutation_result(git);
}

WorkspaceResult<GitMutationResult> run_git_path_mutation(const GitContext& git,
                                                         const GitArgs& leading,
                                                         const std::vector<std::string>& paths) {
  QM_TRY_ASSIGN(const GitMutationGuard guard, lock_git_mutations(git));
  // One path that fails the check ends the request before git runs, and the accepted ones go to
  // git in a single run.
  QM_TRY_ASSIGN(const std::vector<std::string> checked, checked_project_paths(git, paths));
  QM_TRY(run_git_expect_success(git, literal_path_args(leading, checked)));
  return git_mutation_result(git);
}

WorkspaceResult<void> check_branch_name(const GitContext& git, std::string_view name) {
  // Two layers come back: an outer error means the check itself failed, while an inner text is the
  // reason the name was refused. An empty inner value accepts the name.
  auto refusal = branch_name_refusal(git_place(git), name, {});
  if (!refusal) return tl::unexpected(workspace_error_of(refusal.error()));
  if (*refusal) return tl::unexpected(invalid_request_error(**refusal));
  return {};
}

WorkspaceResult<GitMutationResult> handle_git_unstage(const GitContext& git,
                                                      const std::vector<std::string>& paths) {
  // Before the first commit there is no HEAD to reset index entries to, so the leading arguments
  // depend on this answer.
  auto head = has_head_commit(git_place(git), {});
  if (!head) return tl::unexpected(workspace_error_of(head.error()));
  return run_git_path_mutation(git, unstage_leading_args(*head), paths);
}

WorkspaceResult<GitMutationResult> handle_git_discard(const GitContext& git,
                                                      const std::vector<std::string>& paths) {
  QM_TRY_ASSIGN(const GitMutationGuard guard, lock_git_mutations(git));
  QM_TRY_ASSIGN(const std::vector<std::string> checked, checked_project_paths(git, paths));
  if (!std::all_of(checked.begin(), checked.end(), is_discardable_path)) {
    return tl::unexpected(path_outside_project_error());
  }
  // Paths go one at a time and nothing is rolled back. If the second of three fails, the first
  // stays discarded, the third is untouched and the caller gets the error without a summary.
  for (const std::string& path : checked) {
    auto discarded = discard_git_path(git_place(git), path, {});
    if (!discarded) return tl::unexpected(workspace_error_of(discarded.error()));
  }
  return git_mutation_result(git);
}

WorkspaceResult<GitMutationResult> handle_git_apply_patch(const GitContext& git, std::string patch,
                                                          bool cached, bool reverse) {
  if (!is_patch_size_allowed(patch.size())) {
    return tl::unexpected(invalid_request_error(kInvalidPatchSizeText));
  }
  QM_TRY_ASSIGN(const GitMutationGuard guard, lock_git_mutations(git));
  QM_TRY_ASSIGN(const GitRun run, run_git_capture_with_input(git, apply_patch_args(cached, reverse),
                                                             std::move(patch)));
  // A captured run can still be one that git refused, so its outcome is judged here before a
  // summary is built.
  if (auto failure = git_failure_error(run)) return tl::unexpected(std::move(*failure));
  return git_mutation_result(git);
}

WorkspaceResult<GitMutationResult> handle_git_create_branch(const GitContext& git,
                                                            std::string_view name,
                                                            std::string_view start_point) {
  QM_TRY(check_branch_name(git, name));
  // git would take a leading "-" for an option. An empty start point passes and leaves `start`
  // absent.
  if (start_point.starts_with('-')) {
    return tl::unexpected(invalid_request_error(kInvalidStartPointText));
  }
  std::optional<std::string> start;
  if (!start_point.empty()) start = std::string(start_point);
  return run_git_mutation(git, create_branch_args(std::string(name), start, true));
}

WorkspaceResult<GitMutationResult> handle_git_commit(const GitContext& git,
                                                     std::string_view message, bool amend) {
  // The limit counts bytes, not characters, and a message of exactly 1048576 is still accepted.
  if (message.size() > kCommitMessageLimit || is_blank(message)) {
    return tl::unexpected(invalid_request_error(kInvalidCommitMessageText));
  }
  // `file` has to stay in scope until run_git_mutation returns, since git is given only its path
  // and reads the message during that run.
  QM_TRY_ASSIGN(const CommitMessageFile file,
                create_commit_message_file(temporary_directory(git.environment), message,
                                           unix_time<std::chrono::nanoseconds>));
  return run_git_mutation(git, commit_args(file.path(), amend));
}

WorkspaceResult<GitMutationResult> handle_git_reset(const GitContext& git, std::string_view oid,
                                                    protocol::GitResetMode mode) {
  QM_TRY(check_commit_id(oid));
  // The dereference relies on the id having passed check_commit_id and on reset_word giving only
  // "soft", "mixed" or "hard".
  return run_git_mutation(git, *reset_args(reset_word(mode), std::string(oid)));
}

WorkspaceResult<GitMutationResult> handle_git_commit_action(const GitContext& git,
                                                            protocol::GitCommitActionKind kind,
                                                            std::string_view oid) {
  // This check must stay ahead of the dereference below, which expects commit_action_args to
  // accept the id.
  QM_TRY(check_commit_id(oid));
  return run_git_mutation(git, *commit_action_args(commit_action_word(kind), std::string(oid)));
}

}  // namespace quillmox::workspace
