#pragma once
// Commit records read from git's log in a form no text of a commit can forge: every field ends
// at a NUL byte, which no subject, author name or reference name can hold, so a record is always
// the fields git wrote for one commit. A record whose ids are not full object ids is passed over;
// one odd commit never costs the others.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/git/git_process.hpp"

namespace quillmox::workspace {

// One commit as git printed it; texts are lossy UTF-8, shown as they stand.
struct GitLogRecord {
  std::string oid;
  std::string short_oid;
  std::vector<std::string> parents;      // full ids, in git's order
  std::vector<std::string> decorations;  // "HEAD -> main", "tag: v1", ... in git's order
  std::string author;
  std::uint64_t author_time = 0;  // seconds since 1970
  std::string author_date;        // strict ISO 8601 with its offset
  std::string subject;
  friend bool operator==(const GitLogRecord&, const GitLogRecord&) = default;
};

// A page of the log: `count` commits after `skip`, narrowed by the message, the author and a
// starting revision (a branch, tag, commit or range), and to the project folder when asked.
struct GitLogQuery {
  std::uint64_t skip = 0;
  std::size_t count = 1;
  std::optional<std::string> grep;
  std::optional<std::string> author;
  std::optional<std::string> revision;
  bool project_only = false;
  // Without a revision: every local branch and HEAD (a detached one too) instead of HEAD alone.
  bool all_branches = false;
};

// 40 (SHA-1) or 64 (SHA-256) lowercase hex digits.
bool is_full_object_id(std::string_view text) noexcept;

GitArgs git_log_args(const GitLogQuery& query);
// "show" "-s" of one commit in the same record form.
GitArgs git_commit_record_args(std::string_view oid);

// The records of the output of either, in order.
std::vector<GitLogRecord> parse_git_log(std::string_view output);

// The log run (git's refusal is kGitFailed) and its records.
GitResult<std::vector<GitLogRecord>> read_git_log(const GitPlace& place, const GitLogQuery& query,
                                                  const GitRunOptions& options);

}  // namespace quillmox::workspace
