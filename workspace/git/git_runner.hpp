#pragma once
// The one way the workspace service reaches git: the program "git" run in the project root with
// an argument list (never through a shell), its output collected whole, a failed run turned into
// an error text fit for the phone, and the mutation lock that lets one git operation change the
// repository at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "workspace/git/git_process.hpp"
#include "workspace/project_root.hpp"
#include "workspace/workspace_error.hpp"

namespace quillmox::workspace {

// Held by a git operation for its whole run; taken only by trying.
using GitMutationLock = std::mutex;
using GitMutationGuard = std::unique_lock<GitMutationLock>;

// What every git query and operation of one project receives.
struct GitContext {
  ProjectRoot project;
  std::shared_ptr<GitMutationLock> mutation_lock = std::make_shared<GitMutationLock>();
  // The environment git inherits; absent: this process's. The bridge variables never reach git.
  std::optional<platform::Environment> environment;
};

inline constexpr std::string_view kGitFailedText = "Git command failed";
inline constexpr std::string_view kNotGitRepositoryText = "current project is not a Git repository";

// The project root as the shared layer's place: LC_ALL=C over the inherited (or injected)
// environment, so the cleaned texts and parsers see one language.
GitPlace git_place(const GitContext& git);

// Runs git to its end with no cap and no time-out: standard input empty (the null device) or
// `input` through a pipe, both output streams drained together. The exit code is not judged.
// Once git has exited, what is still coming is read for 2 s at most, so a helper that keeps
// git's pipes cannot hang the worker.
WorkspaceResult<GitRun> run_git_capture(const GitContext& git, const GitArgs& args);
WorkspaceResult<GitRun> run_git_capture_with_input(const GitContext& git, const GitArgs& args,
                                                   std::string input);

// A fault of the shared layer as the phone's answer: git_not_installed when the program was not
// found, a start failure or a failed write of the input by its errno (a missing project folder
// is not_found), git's refusal as `git_failure_error`, a path leaving the project as
// path_outside_project, nothing to discard as not_found, a nested repository as invalid_request.
protocol::WorkspaceError workspace_error_of(const GitFault& fault);

// The standard error text made fit for the phone: control sequences and characters dropped,
// CR progress turned into lines, trailing white space per line and around the whole removed,
// credentials in URLs hidden, at most 4096 bytes; "Git command failed" when nothing is left.
std::string clean_git_error_text(std::string_view error_bytes);

// Nothing for exit code 0; otherwise conflict with the cleaned standard error, not retryable.
std::optional<protocol::WorkspaceError> git_failure_error(const GitRun& run);

// The standard output as lossy UTF-8, untrimmed, of a run that must succeed.
WorkspaceResult<std::string> run_git_text(const GitContext& git, const GitArgs& args);
WorkspaceResult<void> run_git_expect_success(const GitContext& git, const GitArgs& args);

// not_git_repository "current project is not a Git repository" outside a repository.
WorkspaceResult<void> require_git_repository(const GitContext& git);

// The object id `revision` names, trimmed; none when git fails or prints nothing.
std::optional<std::string> resolve_git_revision(const GitContext& git, std::string_view revision);

// The held lock, or busy "workspace is busy" (retryable) at once when another operation holds it.
WorkspaceResult<GitMutationGuard> lock_git_mutations(const GitContext& git);

// Every path must resolve inside the project; an empty list is refused. The answer is the
// paths with "\" made "/", the texts git is given after "--".
WorkspaceResult<std::vector<std::string>> checked_project_paths(
    const GitContext& git, const std::vector<std::string>& paths);

// A commit id of a request: 4 to 64 ASCII hex digits, else invalid_request "invalid commit id".
WorkspaceResult<void> check_commit_id(std::string_view oid);

// An unsigned decimal number with an optional leading "+" (a lone sign, other characters or an
// overflow give none).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace quillmox::workspace
