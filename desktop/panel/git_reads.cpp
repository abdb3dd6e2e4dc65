/*
 * Answers the panel's read-only questions about a repository: status, the diff of one file or
 * commit, and pages of history. Each call resolves the project's root, checks what the user typed,
 * runs git and reshapes the parsed records into the panel's own types. Both diffs end in
 * diff_answer, which sets the size limit and the error text. A folder without a repository gives
 * an empty status, and a repository without commits an empty history; neither is an error.
 */
#include "desktop/panel/git_reads.hpp"

#include <cstdint>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/panel/commit_actions.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/git/git_history.hpp"
#include "workspace/git_output.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/project_root.hpp"

namespace quillmox::desktop::panel {
namespace {

// 1 MiB of raw git output; exactly 1048576 bytes are still shown.
constexpr std::size_t kDiffTextLimit = 1048576;

tl::unexpected<std::string> refuse(std::string_view text) {
  return tl::unexpected(std::string(text));
}

// The diffs' answer: git's refusal, too large past 1 MiB, else the untrimmed text.
PanelResult<FilePreviewDto> diff_answer(PanelResult<GitRunOutput> run) {
  // An error here means there is no output to judge; a run that ended with a non-zero code is
  // handled next.
  QM_TRY_ASSIGN(const GitRunOutput done, std::move(run));
  if (done.exit_code != 0) return tl::unexpected(git_error_text(done));
  if (done.output.size() > kDiffTextLimit) {
    // Carries no text but still reports the real size.
    return FilePreviewDto{"too_large", "", std::nullopt, done.output.size()};
  }
  // The size counts git's raw bytes, not the length of the converted text.
  return FilePreviewDto{"text", git_output_text(done.output), std::nullopt, done.output.size()};
}

// A trimmed optional text that is not blank.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A view into the caller's string, so the result is copied out before returning.
  const std::string_view trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Takes the record by value so its strings and parent list can be moved instead of copied.
HistoryEntry history_entry(workspace::GitLogRecord record) {
  return HistoryEntry{std::move(record.oid),     std::move(record.short_oid),
                      std::move(record.parents), std::move(record.decorations),
                      std::move(record.author),  std::move(record.author_date),
                      std::move(record.subject)};
}

// Blank text gives no reference and no error; other text must name a commit, as git sees it, or
// the call is refused.
PanelResult<std::optional<std::string>> history_reference(const GitSetup& setup,
                                                          const std::string& dir,
                                                          const std::optional<std::string>& text) {
  const auto reference = given(text);
  if (!reference) return std::nullopt;
  constexpr std::string_view kRefusal = "invalid history reference";
  // given has trimmed the text, so spaces in front cannot hide a dash.
  if (reference->starts_with('-')) return refuse(kRefusal);
  QM_TRY(run_git_check(setup, dir, workspace::verify_commit_args(*reference), kRefusal));
  return reference;
}

}  // namespace

// Keeps only the root path of the result and only the message of the error.
PanelResult<std::string> resolve_project_root_for_git(std::string_view project) {
  auto root = workspace::resolve_project_root(project);
  if (!root) return tl::unexpected(std::move(root).error().message);
  return std::move(root->root);
}

PanelResult<std::vector<WorkspaceGitChange>> parse_porcelain_status(std::string_view output) {
  QM_TRY_ASSIGN(std::vector<workspace::GitStatusEntry> entries,
                workspace::parse_porcelain_entries(output));
  std::vector<WorkspaceGitChange> changes;
  // Not const, because the strings are moved out of each entry; the order stays that of git's
  // output.
  for (workspace::GitStatusEntry& entry : entries) {
    changes.push_back(
        {std::move(entry.path), std::move(entry.index_status), std::move(entry.worktree_status)});
  }
  return changes;
}

PanelResult<WorkspaceGitStatus> workspace_git_status(const GitSetup& setup, std::string project) {
  QM_TRY_ASSIGN(const std::string dir, resolve_project_root_for_git(project));
  QM_TRY_ASSIGN(const std::optional<std::string> top_level,
                panel_result(workspace::git_top_level(git_place(setup, dir),
                                                      panel_run_options(kGitTimeoutSeconds))));
  // A project outside a repository is a normal answer: the default status, with no branch and no
  // changes.
  if (!top_level) return WorkspaceGitStatus{};
  // Uses plain run_git, because a failure here must not fail the status: a non-zero code or empty
  // output just leaves the branch unset.
  QM_TRY_ASSIGN(const GitRunOutput head,
                run_git(setup, dir, workspace::abbreviated_head_args(), kGitTimeoutSeconds));
  std::optional<std::string> branch;
  if (head.exit_code == 0 && !git_trimmed_output(head).empty()) branch = git_trimmed_output(head);
  QM_TRY_ASSIGN(const GitRunOutput status,
                run_git_expect_success(setup, dir, workspace::status_args()));
  QM_TRY_ASSIGN(std::vector<WorkspaceGitChange> changes, parse_porcelain_status(status.output));
  for (WorkspaceGitChange& change : changes) {
    // The paths count from the repository's top, while the panel wants them from the project. With
    // top /r and project /r/app, "app/a.txt" becomes /r/app/a.txt and then "a.txt".
    auto relative = path_below(*top_level + "/" + change.path, dir);
    // One path that does not lie below the project refuses the whole status, not just that entry.
    if (!relative) return refuse(kPrefixNotFoundText);
    change.path = std::move(*relative);
  }
  return WorkspaceGitStatus{true, std::move(branch), std::move(changes)};
}

PanelResult<FilePreviewDto> workspace_file_diff(const GitSetup& setup, std::string project,
                                                std::string relative_path, bool staged) {
  QM_TRY_ASSIGN(const std::string dir, resolve_project_root_for_git(project));
  // The path check below needs the ProjectRoot object, not just the folder's text, so the folder
  // is resolved once more.
  QM_TRY_ASSIGN(const workspace::ProjectRoot root,
                workspace::resolve_project_root(dir).map_error(
                    [](protocol::WorkspaceError e) { return std::move(e.message); }));
  // Only a test: the joined path is not used, and git gets the relative one.
  if (!workspace::join_project_relative_path(root, relative_path)) {
    return refuse(workspace::kPathOutsideProjectText);
  }
  // The page's path is a literal path, never a pathspec with magic, and "\" separates in it.
  const std::string path = workspace::slash_separated_path(relative_path);
  return diff_answer(
      run_git(setup, dir, workspace::path_diff_args(path, staged), kGitTimeoutSeconds));
}

PanelResult<FilePreviewDto> workspace_commit_diff(const GitSetup& setup, std::string project,
                                                  std::string commit) {
  // Comes before the project lookup and the git run, so only hex digits reach the arguments.
  if (!is_commit_id(commit)) return refuse(kInvalidCommitIdText);
  QM_TRY_ASSIGN(const std::string dir, resolve_project_root_for_git(project));
  return diff_answer(run_git(setup, dir, workspace::commit_show_args(commit), kGitTimeoutSeconds));
}

PanelResult<std::vector<HistoryEntry>> workspace_git_history(
    const GitSetup& setup, std::string project, std::uint32_t skip, std::uint32_t limit,
    std::optional<std::string> query, std::optional<std::string> author,
    std::optional<std::string> reference) {
  QM_TRY_ASSIGN(const std::string dir, resolve_project_root_for_git(project));
  // Asked first because git log fails in a repository without a commit; the panel gets an empty
  // list instead.
  QM_TRY_ASSIGN(const bool head,
                panel_result(workspace::has_head_commit(git_place(setup, dir),
                                                        panel_run_options(kGitTimeoutSeconds))));
  if (!head) return std::vector<HistoryEntry>{};
  // Keeps a page between 1 and 100 entries: 0 becomes 1, 25 stays, 500 becomes 100.
  const std::uint32_t page = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 100);
  // The three empty fields are the two filters and the revision, filled in below.
  workspace::GitLogQuery log{skip, page, std::nullopt, std::nullopt, std::nullopt, true};
  // A blank filter becomes none, so it does not narrow the search.
  log.grep = given(query);
  log.author = given(author);
  // The check runs before the log is read, so a bad reference gets its own refusal instead of
  // git's log error.
  QM_TRY_ASSIGN(log.revision, history_reference(setup, dir, reference));
  // No reference is the page's "All branches".
  log.all_branches = !log.revision;
  QM_TRY_ASSIGN(std::vector<workspace::GitLogRecord> records,
                panel_result(workspace::read_git_log(git_place(setup, dir), log,
                                                     panel_run_options(kGitTimeoutSeconds))));
  std::vector<HistoryEntry> entries;
  for (workspace::GitLogRecord& record : records) {
    // Moves each record, which is not used again, into the panel's type in the order the log gave.
    entries.push_back(history_entry(std::move(record)));
  }
  return entries;
}

}  // namespace quillmox::desktop::panel
