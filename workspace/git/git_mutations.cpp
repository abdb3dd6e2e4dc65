#include "workspace/git/git_mutations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/white_space.hpp"
#include "workspace/git/git_status.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::workspace {
namespace {

using protocol::GitMutationResult;

constexpr std::string_view kLiteralPathspecs = "--literal-pathspecs";
constexpr int kMessageFileAttempts = 16;

template <class Duration>
std::uint64_t unix_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<Duration>(since).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

protocol::WorkspaceError io_error(int os_code) {
  return workspace_error_from_io(std::error_code(os_code, std::generic_category()));
}

// ---- discard ----

// The components of a request path ("/" and "\" both separate), "." and empty ones dropped.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") components.push_back(piece);
    start = end + 1;
  }
  return components;
}

bool is_git_dir_name(std::string_view name) {
  constexpr std::string_view git_dir = ".git";
  if (name.size() != git_dir.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    if (c != git_dir[i]) return false;
  }
  return true;
}

// The project root itself and anything of a .git directory are never discarded.
WorkspaceResult<void> check_discardable(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const auto components = path_components(path);
    if (components.empty() || std::any_of(components.begin(), components.end(), is_git_dir_name)) {
      return tl::unexpected(path_outside_project_error());
    }
  }
  return {};
}

// Deletes the entry the path names, never what a link points to: the parent is resolved inside
// the project, the last component is looked at without following it.
WorkspaceResult<void> delete_untracked(const GitContext& git, std::string_view path) {
  const auto components = path_components(path);
  std::string parent_relative;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i > 0) parent_relative.push_back('/');
    parent_relative.append(components[i]);
  }
  QM_TRY_ASSIGN(const std::string parent, resolve_project_path(git.project, parent_relative));
  const std::string entry = join_path(parent, components.back());
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) return tl::unexpected(io_error(errno));
  if (S_ISDIR(info.st_mode)) {
    std::error_code error;
    std::filesystem::remove_all(entry, error);
    if (error) return tl::unexpected(workspace_error_from_io(error));
    return {};
  }
  if (::unlink(entry.c_str()) != 0) return tl::unexpected(io_error(errno));
  return {};
}

WorkspaceResult<void> discard_one(const GitContext& git, const std::string& path) {
  const GitArgs known = {std::string(kLiteralPathspecs), "ls-files", "--error-unmatch", "--", path};
  QM_TRY_ASSIGN(const GitRun listed, run_git_capture(git, known));
  if (listed.status.code == 0) {
    return run_git_expect_success(
        git, {std::string(kLiteralPathspecs), "restore", "--worktree", "--", path});
  }
  // Only 1 means "not in the index"; anything else is a failure of git, not an untracked path.
  if (listed.status.code != 1) return tl::unexpected(*git_failure_error(listed));
  return delete_untracked(git, path);
}

// ---- commit message file ----

std::string temporary_directory(const GitContext& git) {
  const platform::Environment environment =
      git.environment ? *git.environment : platform::Environment::of_current_process();
  const auto dir = environment.get("TMPDIR");
  return dir && !dir->empty() ? std::string(*dir) : std::string("/tmp");
}

WorkspaceResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return tl::unexpected(io_error(written < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

std::string_view reset_flag(protocol::GitResetMode mode) {
  switch (mode) {
    case protocol::GitResetMode::kSoft: return "--soft";
    case protocol::GitResetMode::kMixed: return "--mixed";
    case protocol::GitResetMode::kHard: return "--hard";
  }
  return "--mixed";
}

std::string_view commit_action_command(protocol::GitCommitActionKind kind) {
  return kind == protocol::GitCommitActionKind::kCherryPick ? "cherry-pick" : "revert";
}

}  // namespace

CommitMessageFile::CommitMessageFile(CommitMessageFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

CommitMessageFile::~CommitMessageFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Created exclusively and not through a link, so nothing planted at the name is written through.
WorkspaceResult<CommitMessageFile> create_commit_message_file(
    std::string_view dir, std::string_view message, const std::function<std::uint64_t()>& stamp) {
  std::uint64_t last = 0;
  for (int attempt = 0; attempt < kMessageFileAttempts; ++attempt) {
    const std::uint64_t now = stamp();
    last = attempt == 0 || now > last ? now : last + 1;
    std::string path = join_path(dir, "quillmox-workspace-commit-" + std::to_string(last) + ".txt");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return tl::unexpected(io_error(errno));
    CommitMessageFile file(std::move(path));
    auto written = write_all(fd, message);
    const int closed = ::close(fd);
    if (!written) return tl::unexpected(std::move(written).error());
    if (closed != 0) return tl::unexpected(io_error(errno));
    return file;
  }
  return tl::unexpected(io_error(EEXIST));
}

WorkspaceResult<GitMutationResult> git_mutation_result(const GitContext& git) {
  std::string operation_id = "git-" + std::to_string(unix_time<std::chrono::milliseconds>());
  QM_TRY_ASSIGN(protocol::GitSummary summary, handle_git_summary(git));
  return GitMutationResult{std::move(operation_id), std::move(summary)};
}

WorkspaceResult<GitMutationResult> run_git_mutation(const GitContext& git, const GitArgs& args) {
  QM_TRY_ASSIGN(const GitMutationGuard guard, lock_git_mutations(git));
  QM_TRY(run_git_expect_success(git, args));
  return git_mutation_result(git);
}

WorkspaceResult<GitMutationResult> run_git_path_mutation(const GitContext& git,
                                                         const GitArgs& leading,
                                                         const std::vector<std::string>& paths) {
  QM_TRY_ASSIGN(const GitMutationGuard guard, lock_git_mutations(git));
  QM_TRY(validate_project_paths(git, paths));
  GitArgs args = {std::string(kLiteralPathspecs)};
  args.insert(args.end(), leading.begin(), leading.end());
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  QM_TRY(run_git_expect_success(git, args));
  return git_mutation_result(git);
}

WorkspaceResult<void> check_branch_name(const GitContext& git, std::string_view name) {
  if (name.empty()) return tl::unexpected(invalid_request_error(kBranchNameRequiredText));
  QM_TRY_ASSIGN(const GitRun run,
                run_git_capture(git, {"check-ref-format", "--branch", std::string(name)}));
  if (run.status.code != 0) return tl::unexpected(invalid_request_error(kInvalidBranchNameText));
  return {};
}

WorkspaceResult<GitMutationResult> handle_git_unstage(const GitContext& git,
                                                      const std::vector<std::string>& paths) {
  QM_TRY_ASSIGN(const GitRun head, run_git_capture(git, {"rev-parse", "--verify", "HEAD"}));
  if (head.status.code == 0) return run_git_path_mutation(git, {"restore", "--staged"}, paths);
  return run_git_path_mutation(git, {"rm", "--cached", "--quiet", "--ignore-unmatch"}, paths);
}

WorkspaceResult<GitMutationResult> handle_git_discard(const GitContext& git,
                                                      const std::vector<std::string>& paths) {
  QM_TRY_ASSIGN(const GitMutationGuard guard, lock_git_mutations(git));
  QM_TRY(validate_project_paths(git, paths));
  QM_TRY(check_discardable(paths));
  for (const std::string& path : paths) QM_TRY(discard_one(git, path));
  return git_mutation_result(git);
}

WorkspaceResult<GitMutationResult> handle_git_apply_patch(const GitContext& git, std::string patch,
                                                          bool cached, bool reverse) {
  if (patch.empty() || patch.size() > kPatchLimit) {
    return tl::unexpected(invalid_request_error(kInvalidPatchSizeText));
  }
  QM_TRY_ASSIGN(const GitMutationGuard guard, lock_git_mutations(git));
  GitArgs args = {"apply", "--recount", "--whitespace=nowarn"};
  if (cached) args.push_back("--cached");
  if (reverse) args.push_back("--reverse");
  QM_TRY_ASSIGN(const GitRun run, run_git_capture_with_input(git, args, std::move(patch)));
  if (auto failure = git_failure_error(run)) return tl::unexpected(std::move(*failure));
  return git_mutation_result(git);
}

WorkspaceResult<GitMutationResult> handle_git_create_branch(const GitContext& git,
                                                            std::string_view name,
                                                            std::string_view start_point) {
  QM_TRY(check_branch_name(git, name));
  if (start_point.starts_with('-')) {
    return tl::unexpected(invalid_request_error(kInvalidStartPointText));
  }
  GitArgs args = {"switch", "-c", std::string(name)};
  if (!start_point.empty()) args.push_back(std::string(start_point));
  return run_git_mutation(git, args);
}

WorkspaceResult<GitMutationResult> handle_git_commit(const GitContext& git,
                                                     std::string_view message, bool amend) {
  if (message.size() > kCommitMessageLimit || is_blank(message)) {
    return tl::unexpected(invalid_request_error(kInvalidCommitMessageText));
  }
  QM_TRY_ASSIGN(const CommitMessageFile file,
                create_commit_message_file(temporary_directory(git), message,
                                           unix_time<std::chrono::nanoseconds>));
  GitArgs args = {"commit", "-F", file.path()};
  if (amend) args.push_back("--amend");
  return run_git_mutation(git, args);
}

WorkspaceResult<GitMutationResult> handle_git_reset(const GitContext& git, std::string_view oid,
                                                    protocol::GitResetMode mode) {
  QM_TRY(check_commit_id(oid));
  return run_git_mutation(git, {"reset", std::string(reset_flag(mode)), std::string(oid)});
}

WorkspaceResult<GitMutationResult> handle_git_commit_action(const GitContext& git,
                                                            protocol::GitCommitActionKind kind,
                                                            std::string_view oid) {
  QM_TRY(check_commit_id(oid));
  return run_git_mutation(git, {std::string(commit_action_command(kind)), std::string(oid)});
}

}  // namespace quillmox::workspace
