/*
 * Answers the read-only git requests: a diff, the commit history, one commit in detail and the
 * list of refs. Each handler checks its request values, runs git through the shared command
 * helpers and shapes the output into protocol records. Diffs and history are paged without state
 * on this side: the cursor is a decimal number, a byte offset for a diff and a count of commits to
 * skip for history, and git runs anew for each page. The commit detail reuses the diff handler for
 * its patch, so both page alike.
 */
#include "workspace/git/git_queries.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "base/white_space.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/git/git_history.hpp"
#include "workspace/git_output.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::workspace {
namespace {

using protocol::ContentPage;
using protocol::GitHistoryItem;
namespace target = protocol::git_diff_target;

const GitArgs kDiffArgs = {"diff", "--no-color"};

// The length of the valid multi-byte character that starts at `pos`, or 0.
std::size_t valid_sequence_at(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  // The range allowed for the second byte, narrowed by some lead bytes: after E0 and F0 it shuts
  // out overlong forms, after ED the surrogates and after F4 values above U+10FFFF. Later bytes
  // need only be continuation bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // ASCII, continuation bytes and leads that are never valid end here, so 0 does not always mean
    // broken text.
    return 0;
  }
  if (pos + length > bytes.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// `end` moved back to the first byte of a valid multi-byte character it falls inside.
std::size_t backed_off_end(std::string_view bytes, std::size_t end) {
  // A character has at most four bytes, so a cut inside one has at most three of them before it.
  // With a two-byte character at 6 and 7 and `end` 7, the byte at 6 starts a length of 2, more
  // than the 1 byte stepped back, and the result is 6.
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    const std::size_t lead = end - back;
    const std::size_t length = valid_sequence_at(bytes, lead);
    if (length > back) return lead;
    // A byte that is no continuation byte starts something that ends at or before the cut, or is
    // invalid, so nothing further back can reach across it.
    if ((static_cast<unsigned char>(bytes[lead]) & 0xC0) != 0x80) break;
  }
  return end;
}

ContentPage page_of(std::string_view bytes, std::size_t start, std::size_t end) {
  ContentPage page;
  page.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
  if (end < bytes.size()) {
    // The cursor is the offset of the first byte not sent; it is set only while bytes remain, so a
    // page without one is the last.
    page.next_cursor = std::to_string(end);
    page.truncated = true;
  }
  return page;
}

// A root commit has no parent to diff against: its changes are those from the empty tree.
WorkspaceResult<GitArgs> commit_diff_args(const GitContext& git, const std::string& oid) {
  GitArgs args = kDiffArgs;
  if (resolve_git_revision(git, oid + "^")) {
    args.push_back(oid + "^!");
    return args;
  }
  // The id is computed, not written down, because it depends on the hash algorithm of the
  // repository; reading the null device as a tree yields the empty one.
  QM_TRY_ASSIGN(const std::string empty_tree,
                run_git_text(git, {"hash-object", "-t", "tree", "/dev/null"}));
  // The output ends in a newline, which would make the argument an invalid revision.
  args.push_back(std::string(base::trim_white_space(empty_tree)));
  args.push_back(oid);
  return args;
}

WorkspaceResult<GitArgs> diff_args(const GitContext& git, const protocol::GitDiffTarget& wanted) {
  if (std::holds_alternative<target::WorkingTree>(wanted)) return kDiffArgs;
  if (std::holds_alternative<target::Staged>(wanted)) {
    GitArgs args = kDiffArgs;
    args.push_back("--cached");
    return args;
  }
  if (const auto* path = std::get_if<target::Path>(&wanted)) {
    QM_TRY_ASSIGN(const std::vector<std::string> checked, checked_project_paths(git, {path->path}));
    return path_diff_args(checked.front(), path->staged);
  }
  // `std::get` throws on any other alternative, so a new kind of target needs its own branch above
  // this line.
  const auto& commit = std::get<target::Commit>(wanted);
  // Must come first: the id is joined with "^" and "^!" into revision expressions, which is sound
  // only for a plain commit id.
  QM_TRY(check_commit_id(commit.oid));
  return commit_diff_args(git, commit.oid);
}

// A missing cursor means the first page, but an unreadable one is refused, unlike in `diff_page`,
// where it falls back to the start.
WorkspaceResult<std::uint64_t> history_skip(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  const auto skip = parse_unsigned_decimal(*cursor);
  if (!skip) return tl::unexpected(invalid_request_error(kInvalidHistoryCursorText));
  return *skip;
}

// The phone's record of a commit: the author time in milliseconds, saturating.
GitHistoryItem history_item(GitLogRecord record) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares before multiplying, because the product could wrap round: 1700000000 s becomes
  // 1700000000000 ms, and a time above `kMax / 1000` becomes `kMax`.
  const std::uint64_t ms = record.author_time > kMax / 1000 ? kMax : record.author_time * 1000;
  return GitHistoryItem{std::move(record.oid),
                        std::move(record.short_oid),
                        std::move(record.subject),
                        std::move(record.author),
                        ms,
                        std::move(record.decorations),
                        std::move(record.parents)};
}

// An empty request text means "no filter", which the log query expresses as an absent value.
std::optional<std::string> given(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

ContentPage diff_page(std::string_view bytes, const std::optional<std::string>& cursor,
                      std::uint32_t max_bytes) {
  const std::uint64_t wanted = cursor ? parse_unsigned_decimal(*cursor).value_or(0) : 0;
  // A cursor past the end is pulled back to it and gives an empty last page. The comparison is
  // made in 64 bits, before the value is narrowed to `size_t`.
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, bytes.size()));
  // A request for 0 bytes is raised to 1, so each page moves forward while bytes remain.
  const std::size_t size = max_bytes == 0 ? 1 : std::min<std::size_t>(max_bytes, kDiffPageLimit);
  const std::size_t end = std::min(start + size, bytes.size());
  std::size_t page_end = end < bytes.size() ? backed_off_end(bytes, end) : end;
  // Backing off to the start would give an empty page whose cursor stays put: keep the cut.
  if (page_end <= start && start < bytes.size()) page_end = end;
  return page_of(bytes, start, page_end);
}

// The whole diff is produced for each page and then sliced, so offsets fit together only while the
// output stays the same; an edit to the work tree between two pages shifts them.
WorkspaceResult<ContentPage> handle_git_diff(const GitContext& git,
                                             const protocol::GitDiffTarget& target,
                                             const std::optional<std::string>& cursor,
                                             std::uint32_t max_bytes) {
  QM_TRY_ASSIGN(const GitArgs args, diff_args(git, target));
  QM_TRY_ASSIGN(const GitRun run, run_git_capture(git, args));
  if (auto failure = git_failure_error(run)) return tl::unexpected(std::move(*failure));
  return diff_page(run.output, cursor, max_bytes);
}

WorkspaceResult<protocol::GitHistoryPage> handle_git_history(
    const GitContext& git, std::string_view query_text, std::string_view author,
    std::string_view reference, const std::optional<std::string>& cursor, std::uint16_t limit) {
  QM_TRY(require_git_repository(git));
  QM_TRY_ASSIGN(const std::uint64_t skip, history_skip(cursor));
  const std::size_t count = limit == 0 ? 1 : std::min<std::size_t>(limit, kHistoryLimit);
  // git would read such a reference as an option instead of a revision.
  if (reference.starts_with('-')) {
    return tl::unexpected(invalid_request_error(kInvalidHistoryReferenceText));
  }
  // One commit more than the page tells whether another page follows.
  const GitLogQuery query{skip, count + 1, given(query_text), given(author), given(reference)};
  auto records = read_git_log(git_place(git), query, {});
  if (!records) return tl::unexpected(workspace_error_of(records.error()));
  protocol::GitHistoryPage page;
  for (GitLogRecord& record : *records) page.items.push_back(history_item(std::move(record)));
  // With `skip` 4 and `count` 2, three records are asked for; if all three come, the third is
  // dropped and the next cursor is "6", where it comes up again.
  if (page.items.size() > count) {
    page.items.resize(count);
    page.next_cursor = std::to_string(skip + count);
  }
  return page;
}

WorkspaceResult<protocol::GitCommitDetail> handle_git_commit_detail(
    const GitContext& git, std::string_view oid, const std::optional<std::string>& cursor,
    std::uint32_t max_bytes) {
  QM_TRY(check_commit_id(oid));
  const std::string id(oid);
  QM_TRY_ASSIGN(const GitRun shown, run_git_capture(git, git_commit_record_args(id)));
  if (auto failure = git_failure_error(shown)) return tl::unexpected(std::move(*failure));
  std::vector<GitLogRecord> records = parse_git_log(shown.output);
  // git succeeded but its output held no commit record, so there is nothing to build the detail
  // from.
  if (records.empty()) return tl::unexpected(invalid_request_error(kInvalidCommitDetailText));
  protocol::GitCommitDetail detail;
  detail.item = history_item(std::move(records.front()));
  QM_TRY_ASSIGN(detail.body, run_git_text(git, {"show", "-s", "--pretty=format:%B", id}));
  QM_TRY_ASSIGN(const std::string changes,
                run_git_text(git, {"diff-tree", "--no-commit-id", "--name-status", "-r", id}));
  detail.changed_paths = parse_name_status_changes(changes);
  // The cursor and size limit apply to the diff alone; the record, body and changed paths are read
  // and sent again with each page.
  QM_TRY_ASSIGN(detail.diff, handle_git_diff(git, target::Commit{id}, cursor, max_bytes));
  return detail;
}

WorkspaceResult<std::vector<protocol::GitRef>> handle_git_list_refs(const GitContext& git) {
  // Read before the refs, since `classify_git_ref` needs the current branch for each line.
  QM_TRY_ASSIGN(const std::string branch_text, run_git_text(git, current_branch_args()));
  const std::string_view branch = base::trim_white_space(branch_text);
  QM_TRY_ASSIGN(
      const std::string text,
      run_git_text(git, {"for-each-ref", "--format=%(refname)%09%(refname:short)%09%(objectname)",
                         "refs/heads", "refs/remotes", "refs/tags"}));
  std::vector<protocol::GitRef> refs;
  // The splitter is declared outside the loop because it keeps the position in `text` from one
  // call to the next.
  LineSplitter lines(text);
  while (auto ref = classify_git_ref(branch, lines)) refs.push_back(std::move(*ref));
  return refs;
}

}  // namespace quillmox::workspace
