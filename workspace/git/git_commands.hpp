#pragma once
// The argument lists of the git commands both front ends run, the phone's workspace service and
// the desktop's workspace panel, and the readers of their output that are not the phone's own
// records. Each front end keeps only the mapping to its answers and texts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "workspace/git/git_process.hpp"

namespace quillmox::workspace {

inline constexpr std::string_view kInvalidStatusOutputText = "invalid git status output";
inline constexpr std::string_view kMissingOriginalPathText =
    "missing original path for renamed git entry";

GitArgs stage_leading_args();     // add
GitArgs current_branch_args();    // branch --show-current
GitArgs abbreviated_head_args();  // rev-parse --abbrev-ref HEAD
GitArgs git_dir_args();           // rev-parse --git-dir
GitArgs upstream_args();          // rev-parse --abbrev-ref --symbolic-full-name @{upstream}
GitArgs ahead_behind_args();      // rev-list --left-right --count HEAD...@{upstream}
// status --porcelain=v1 -z --untracked-files=all -- . (the working directory's part only)
GitArgs status_args();
// diff --no-color [--cached], with `path` as a literal path; "\" is the caller's to turn.
GitArgs path_diff_args(const std::string& path, bool staged);
// show --no-color --format=fuller {oid} -- .: the commit's header and its changes in the folder.
GitArgs commit_show_args(const std::string& oid);
// rev-parse --verify --quiet --end-of-options {revision}^{commit}: whether it names a commit.
GitArgs verify_commit_args(const std::string& revision);
// for-each-ref --format=%(refname:short) {prefix}
GitArgs short_ref_names_args(std::string_view prefix);
// commit -F {file} [--amend]
GitArgs commit_args(const std::string& message_file, bool amend);
// switch [--track] {reference}
GitArgs switch_args(const std::string& reference, bool track);
// switch -c {name} [start], or branch {name} [start] when it is not checked out.
GitArgs create_branch_args(const std::string& name, const std::optional<std::string>& start,
                           bool checkout);
GitArgs delete_branch_args(const std::string& name, bool force);       // branch -d|-D {name}
GitArgs rename_branch_args(const std::string& name);                   // branch -m {name}
GitArgs tag_args(const std::string& name, const std::string& target);  // tag {name} {target}
GitArgs tag_name_check_args(const std::string& name);  // check-ref-format refs/tags/{name}

// The three groups of references the panel lists, in its order, by the prefix given to git.
struct GitRefGroup {
  std::string_view prefix;
  std::string_view kind;
};
inline constexpr std::array<GitRefGroup, 3> kGitRefGroups{{
    {"refs/heads", "local"},
    {"refs/remotes", "remote"},
    {"refs/tags", "tag"},
}};

// By the front ends' words ("fetch", "pull", "push"; "revert", "cherry_pick"; "soft", "mixed",
// "hard"), exactly; none for any other word or combination.
std::optional<GitArgs> remote_operation_args(std::string_view operation, bool force_with_lease);
std::optional<GitArgs> commit_action_args(std::string_view action, const std::string& oid);
std::optional<GitArgs> reset_args(std::string_view mode, const std::string& oid);

// One record of `status --porcelain=v1 -z` as git wrote it: two status columns, a space and the
// path (each side checks the shape it needs). A record of three bytes or more whose columns hold
// R or C is a rename or copy: the record after it is its original path, absent when it was last.
struct PorcelainRecord {
  std::string_view record;
  bool renamed = false;
  std::optional<std::string_view> original;
};
std::vector<PorcelainRecord> porcelain_records(std::string_view output);

// One entry of `status --porcelain=v1 -z`: the path (lossy UTF-8, relative to the top of the work
// tree), each column's letter or none for a space; a rename's or copy's old path is passed over.
struct GitStatusEntry {
  std::string path;
  std::optional<std::string> index_status;
  std::optional<std::string> worktree_status;
  friend bool operator==(const GitStatusEntry&, const GitStatusEntry&) = default;
};

// Ignored files dropped, an untracked one as (none, "?"). kInvalidStatusOutputText for a record
// of fewer than 4 bytes or without a space third, kMissingOriginalPathText for a rename last.
base::Result<std::vector<GitStatusEntry>, std::string> parse_porcelain_entries(
    std::string_view output);

// rev-list --left-right --count: the two counts, strictly ("missing ahead count", "missing
// behind count", "invalid digit found in string", "number too large to fit in target type").
base::Result<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_ahead_behind(
    std::string_view text);

// The operation git's directory says is in progress: "rebase", "merge", "cherry_pick",
// "revert" or none.
std::optional<std::string> operation_in_progress(const std::string& git_dir);

}  // namespace quillmox::workspace
