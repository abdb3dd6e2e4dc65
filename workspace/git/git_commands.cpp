/*
 * Builds the argument lists for git commands and reads back what git prints. Front-end words are
 * looked up in constant tables, so a word without a row yields no command. Status output is first
 * cut into records, with a rename joined to its old path, and then checked and turned into
 * entries; one malformed record fails the whole parse. Nothing here runs git: callers run the
 * lists and hand the output to the matching reader. The only outside state read is the git
 * directory, to find an unfinished operation.
 */
#include "workspace/git/git_commands.hpp"

#include <sys/stat.h>

#include <array>
#include <limits>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "workspace/git_output.hpp"

namespace quillmox::workspace {
namespace {

struct Word {
  std::string_view word;
  std::string_view git;
};

constexpr std::array<Word, 2> kCommitActions{
    {{"revert", "revert"}, {"cherry_pick", "cherry-pick"}}};
constexpr std::array<Word, 3> kResetModes{
    {{"soft", "--soft"}, {"mixed", "--mixed"}, {"hard", "--hard"}}};

struct RemoteRow {
  std::string_view operation;
  bool force_with_lease;
  std::array<std::string_view, 3> args;
};

// Every combination not listed is refused.
constexpr std::array<RemoteRow, 4> kRemoteOperations{{
    {"fetch", false, {"fetch", "--progress", "--prune"}},
    {"pull", false, {"pull", "--progress", "--ff-only"}},
    {"push", false, {"push", "--progress", ""}},
    {"push", true, {"push", "--progress", "--force-with-lease"}},
}};

struct OperationMarker {
  std::string_view entry;
  std::string_view operation;
};

// The first entry present decides.
constexpr std::array<OperationMarker, 5> kOperationMarkers{{
    {"rebase-merge", "rebase"},
    {"rebase-apply", "rebase"},
    {"MERGE_HEAD", "merge"},
    {"CHERRY_PICK_HEAD", "cherry_pick"},
    {"REVERT_HEAD", "revert"},
}};

template <std::size_t N>
std::optional<std::string> git_word(const std::array<Word, N>& table, std::string_view word) {
  for (const Word& row : table) {
    if (row.word == word) return std::string(row.git);
  }
  return std::nullopt;
}

// The column is taken as a code point from 0 to 255, so a byte above 127 becomes a two-byte
// sequence and the letter stays valid UTF-8. The unsigned cast keeps such a byte from turning
// negative first.
std::optional<std::string> status_letter(char column) {
  if (column == ' ') return std::nullopt;
  std::string letter;
  base::append_utf8(letter, static_cast<unsigned char>(column));
  return letter;
}

// A decimal count with an optional "+", the integer parser's texts for anything else.
base::Result<std::uint32_t, std::string> parse_count(std::string_view word) {
  // Only one sign is taken off: "+7" gives 7, "+" is left empty and fails, and "++7" fails at the
  // second plus.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  // Digit by digit, as the integer parser goes: an overflow is reported where it happens.
  for (const char c : word) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow. 4294967295 passes and 4294967296 does not; "9999999999x" is
    // reported as too large, since the x is never reached.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return tl::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

GitArgs stage_leading_args() { return {"add"}; }
// Prints nothing on a detached HEAD, where abbreviated_head_args prints "HEAD".
GitArgs current_branch_args() { return {"branch", "--show-current"}; }
GitArgs abbreviated_head_args() { return {"rev-parse", "--abbrev-ref", "HEAD"}; }
GitArgs git_dir_args() { return {"rev-parse", "--git-dir"}; }
GitArgs upstream_args() {
  return {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"};
}
GitArgs ahead_behind_args() {
  return {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"};
}
GitArgs status_args() {
  // With -z git ends paths with NUL and leaves them unquoted, which porcelain_records relies on.
  // The untracked option lists each file in a new folder instead of the folder alone.
  return {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."};
}

GitArgs path_diff_args(const std::string& path, bool staged) {
  GitArgs leading = {"diff", "--no-color"};
  if (staged) leading.emplace_back("--cached");
  return literal_path_args(leading, {path});
}

GitArgs commit_show_args(const std::string& oid) {
  return {"show", "--no-color", "--format=fuller", oid, "--", "."};
}

GitArgs verify_commit_args(const std::string& revision) {
  // The ^{commit} suffix follows an annotated tag to its commit and fails for a tree or blob.
  // --end-of-options keeps a revision that starts with "-" from being read as an option.
  return {"rev-parse", "--verify", "--quiet", "--end-of-options", revision + "^{commit}"};
}

GitArgs short_ref_names_args(std::string_view prefix) {
  return {"for-each-ref", "--format=%(refname:short)", std::string(prefix)};
}

GitArgs commit_args(const std::string& message_file, bool amend) {
  GitArgs args = {"commit", "-F", message_file};
  if (amend) args.emplace_back("--amend");
  return args;
}

GitArgs switch_args(const std::string& reference, bool track) {
  GitArgs args = {"switch"};
  if (track) args.emplace_back("--track");
  args.push_back(reference);
  return args;
}

GitArgs create_branch_args(const std::string& name, const std::optional<std::string>& start,
                           bool checkout) {
  GitArgs args = checkout ? GitArgs{"switch", "-c", name} : GitArgs{"branch", name};
  if (start) args.push_back(*start);
  return args;
}

GitArgs delete_branch_args(const std::string& name, bool force) {
  // -d refuses a branch that is not fully merged; -D deletes it regardless.
  return {"branch", force ? "-D" : "-d", name};
}
// Given a single name, git renames the branch currently checked out.
GitArgs rename_branch_args(const std::string& name) { return {"branch", "-m", name}; }
GitArgs tag_args(const std::string& name, const std::string& target) {
  return {"tag", name, target};
}
GitArgs tag_name_check_args(const std::string& name) {
  // The full name is checked because git refuses a name without a slash here: "v1" alone would
  // fail, "refs/tags/v1" passes.
  return {"check-ref-format", "refs/tags/" + name};
}

std::optional<GitArgs> remote_operation_args(std::string_view operation, bool force_with_lease) {
  for (const RemoteRow& row : kRemoteOperations) {
    if (row.operation != operation || row.force_with_lease != force_with_lease) continue;
    GitArgs args;
    for (const std::string_view arg : row.args) {
      // Plain push fills only two of its three slots; the empty one must be left out, or git would
      // receive an empty argument.
      if (!arg.empty()) args.emplace_back(arg);
    }
    return args;
  }
  return std::nullopt;
}

std::optional<GitArgs> commit_action_args(std::string_view action, const std::string& oid) {
  auto command = git_word(kCommitActions, action);
  if (!command) return std::nullopt;
  return GitArgs{std::move(*command), oid};
}

std::optional<GitArgs> reset_args(std::string_view mode, const std::string& oid) {
  auto option = git_word(kResetModes, mode);
  if (!option) return std::nullopt;
  return GitArgs{"reset", std::move(*option), oid};
}

std::vector<PorcelainRecord> porcelain_records(std::string_view output) {
  const std::vector<std::string_view> pieces = split_nul_records(output);
  std::vector<PorcelainRecord> records;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    PorcelainRecord record{pieces[i], false, std::nullopt};
    const std::string_view text = pieces[i];
    // The length test comes first because it guards the indexing of both columns.
    record.renamed =
        text.size() >= 3 && (text[0] == 'R' || text[0] == 'C' || text[1] == 'R' || text[1] == 'C');
    // Taking the next piece also steps over it. "R  new" followed by "old" makes one record;
    // otherwise "old" would be read as a status record of its own.
    if (record.renamed && i + 1 < pieces.size()) record.original = pieces[++i];
    records.push_back(record);
  }
  return records;
}

base::Result<std::vector<GitStatusEntry>, std::string> parse_porcelain_entries(
    std::string_view output) {
  std::vector<GitStatusEntry> entries;
  for (const PorcelainRecord& walked : porcelain_records(output)) {
    const std::string_view record = walked.record;
    // Two columns, a space and at least one path byte: "M  a" is the shortest record accepted.
    if (record.size() < 4 || record[2] != ' ') {
      return tl::unexpected(std::string(kInvalidStatusOutputText));
    }
    const char x = record[0];
    const char y = record[1];
    if (x == '!' && y == '!') continue;
    std::string path = base::utf8_lossy(record.substr(3));
    if (x == '?' && y == '?') {
      // The question mark goes in the worktree column only, so an untracked file does not look
      // staged.
      entries.push_back({std::move(path), std::nullopt, std::string("?")});
    } else {
      entries.push_back({std::move(path), status_letter(x), status_letter(y)});
    }
    // The entry is already in the list, but the error return discards the whole list with it.
    if (walked.renamed && !walked.original) {
      return tl::unexpected(std::string(kMissingOriginalPathText));
    }
  }
  return entries;
}

base::Result<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_ahead_behind(
    std::string_view text) {
  // The range in ahead_behind_args puts HEAD on the left, so "2 5" means 2 ahead and 5 behind.
  // Words after the second are not looked at.
  base::WhiteSpaceSplitter words(text);
  const auto first = words.next();
  if (!first) return tl::unexpected(std::string("missing ahead count"));
  QM_TRY_ASSIGN(const std::uint32_t ahead, parse_count(*first));
  const auto second = words.next();
  if (!second) return tl::unexpected(std::string("missing behind count"));
  QM_TRY_ASSIGN(const std::uint32_t behind, parse_count(*second));
  return std::pair{ahead, behind};
}

std::optional<std::string> operation_in_progress(const std::string& git_dir) {
  // The rebase entries come first because a rebase stopped on a conflict can leave
  // CHERRY_PICK_HEAD as well, and that must still read as "rebase".
  for (const OperationMarker& marker : kOperationMarkers) {
    struct stat info {};
    // Files and directories both count, and any stat failure counts as absent. A relative git_dir
    // is resolved against this process's working directory.
    if (::stat((git_dir + "/" + std::string(marker.entry)).c_str(), &info) == 0) {
      return std::string(marker.operation);
    }
  }
  return std::nullopt;
}

}  // namespace quillmox::workspace
