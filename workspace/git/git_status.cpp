#include "workspace/git/git_status.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/git_output.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/sha256.hpp"

namespace quillmox::workspace {
namespace {

using protocol::GitChange;

std::string_view status_word(char letter) {
  switch (letter) {
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'R': return "renamed";
    case 'U': return "conflict";
    default: return "modified";
  }
}

WorkspaceResult<std::string> current_branch(const GitContext& git) {
  QM_TRY_ASSIGN(const std::string text, run_git_text(git, current_branch_args()));
  return std::string(base::trim_white_space(text));
}

WorkspaceResult<std::string> canonical_top_level(const GitContext& git) {
  auto top = git_top_level(git_place(git), {});
  if (!top) return tl::unexpected(workspace_error_of(top.error()));
  if (!*top) {
    return tl::unexpected(workspace_error(protocol::WorkspaceErrorCode::kNotGitRepository,
                                          kNotGitRepositoryText, false));
  }
  return std::move(**top);
}

// The entries of the porcelain records, in record order.
WorkspaceResult<std::vector<GitChange>> changes_of_records(std::string_view project_root,
                                                           std::string_view top_level,
                                                           std::string_view porcelain) {
  const auto relative = [&](std::string_view record_path) {
    return relativize_status_path(project_root, top_level, base::utf8_lossy(record_path));
  };
  std::vector<GitChange> changes;
  for (const PorcelainRecord& walked : porcelain_records(porcelain)) {
    const std::string_view record = walked.record;
    if (record.size() < 3) continue;
    const char x = record[0];
    const char y = record[1];
    QM_TRY_ASSIGN(std::string path, relative(record.substr(3)));
    std::optional<std::string> old_path;
    if (walked.renamed) {
      if (!walked.original) return tl::unexpected(invalid_request_error(kMissingOriginalPathText));
      QM_TRY_ASSIGN(old_path, relative(*walked.original));
    }
    if (x == '?' && y == '?') {
      changes.push_back(GitChange{std::move(path), std::nullopt, "untracked", false});
      continue;
    }
    if (x != ' ') changes.push_back(GitChange{path, old_path, std::string(status_word(x)), true});
    if (y != ' ') changes.push_back(GitChange{path, old_path, std::string(status_word(y)), false});
  }
  return changes;
}

void sort_changes(std::vector<GitChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const GitChange& a, const GitChange& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.staged && !b.staged;
  });
}

// The first word of `words` read as u32; missing or unreadable words count as 0.
std::uint32_t next_count(base::WhiteSpaceSplitter& words) {
  const auto word = words.next();
  if (!word) return 0;
  return parse_u32_decimal(*word).value_or(0);
}

}  // namespace

WorkspaceResult<std::string> relativize_status_path(std::string_view project_root,
                                                    std::string_view top_level,
                                                    std::string_view git_path) {
  const std::string joined = join_path(top_level, git_path);
  if (!path_within(joined, project_root)) return tl::unexpected(path_outside_project_error());
  std::string relative =
      joined.size() == project_root.size() ? std::string() : joined.substr(project_root.size() + 1);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return relative;
}

std::string status_fingerprint(std::string_view branch, const std::vector<GitChange>& changes) {
  std::string hashed(branch);
  for (const GitChange& change : changes) {
    hashed.append(change.path).append(change.status);
    hashed.push_back(change.staged ? '\x01' : '\x00');
    if (change.old_path) hashed.append(*change.old_path);
  }
  return lower_hex(sha256(hashed));
}

WorkspaceResult<protocol::GitStatus> handle_git_status(const GitContext& git) {
  QM_TRY(require_git_repository(git));
  QM_TRY_ASSIGN(std::string branch, current_branch(git));
  QM_TRY_ASSIGN(const GitRun status, run_git_capture(git, status_args()));
  if (auto failure = git_failure_error(status)) return tl::unexpected(std::move(*failure));
  QM_TRY_ASSIGN(const std::string top_level, canonical_top_level(git));
  QM_TRY_ASSIGN(std::vector<GitChange> changes,
                changes_of_records(git.project.root, top_level, status.output));
  sort_changes(changes);
  std::string fingerprint = status_fingerprint(branch, changes);
  return protocol::GitStatus{std::move(branch), std::move(changes), std::move(fingerprint)};
}

WorkspaceResult<protocol::GitSummary> handle_git_summary(const GitContext& git) {
  QM_TRY(require_git_repository(git));
  protocol::GitSummary summary;
  QM_TRY_ASSIGN(summary.branch, current_branch(git));
  QM_TRY_ASSIGN(const GitRun upstream, run_git_capture(git, upstream_args()));
  const std::string upstream_text = base::utf8_lossy(upstream.output);
  const std::string_view upstream_name = base::trim_white_space(upstream_text);
  if (upstream.status.code == 0 && !upstream_name.empty()) {
    summary.upstream = std::string(upstream_name);
    QM_TRY_ASSIGN(const std::string counts, run_git_text(git, ahead_behind_args()));
    base::WhiteSpaceSplitter words(counts);
    summary.ahead = next_count(words);
    summary.behind = next_count(words);
  }
  QM_TRY_ASSIGN(protocol::GitStatus status, handle_git_status(git));
  for (const GitChange& change : status.changes) {
    if (change.status == "untracked") {
      ++summary.untracked_count;
    } else if (change.staged) {
      ++summary.staged_count;
    } else {
      ++summary.unstaged_count;
    }
  }
  summary.fingerprint = std::move(status.fingerprint);
  return summary;
}

}  // namespace quillmox::workspace
