#include "workspace/git/git_remote.hpp"

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "workspace/git/git_commands.hpp"
#include "workspace/git/git_mutations.hpp"

namespace quillmox::workspace {
namespace {

constexpr std::string_view kDot = " \xC2\xB7 ";        // " · "
constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // " → "
constexpr std::size_t kFetchDetails = 3;

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string short_oid(std::string_view oid) { return std::string(oid.substr(0, 7)); }

std::string target_of(const RemoteSnapshot& snapshot) {
  if (snapshot.upstream) return *snapshot.upstream;
  if (!snapshot.branch.empty()) return snapshot.remote + "/" + snapshot.branch;
  return snapshot.remote;
}

// The trimmed output of a run that must succeed; none when it fails.
std::optional<std::string> trimmed_text(const GitContext& git, const GitArgs& args) {
  auto text = run_git_text(git, args);
  if (!text) return std::nullopt;
  return std::string(base::trim_white_space(*text));
}

std::uint32_t counted(const GitContext& git, const GitArgs& args) {
  const auto text = trimmed_text(git, args);
  return text ? parse_u32_decimal(*text).value_or(0) : 0;
}

std::optional<std::string> upstream_of(const GitContext& git) {
  auto run = run_git_capture(git, upstream_args());
  if (!run || run->status.code != 0) return std::nullopt;
  const std::string text = base::utf8_lossy(run->output);
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string remote_of(const GitContext& git, const std::optional<std::string>& upstream) {
  if (upstream) {
    const std::string name = upstream->substr(0, upstream->find('/'));
    if (!name.empty()) return name;
  }
  auto text = run_git_text(git, {"remote"});
  if (!text) return "origin";
  LineSplitter lines(*text);
  const auto first = lines.next();
  return first ? std::string(*first) : std::string("origin");
}

RemoteRefMap remote_refs_of(const GitContext& git) {
  RemoteRefMap refs;
  auto text = run_git_text(
      git, {"for-each-ref", "--format=%(refname:short)%09%(objectname)", "refs/remotes"});
  if (!text) return refs;
  LineSplitter lines(*text);
  while (auto pair = next_remote_ref_pair(lines)) refs[pair->first] = pair->second;
  return refs;
}

// "{commits} · {files} · +{insertions}/-{deletions}" from diff --shortstat.
std::string line_stats(const GitContext& git, const std::string& old_oid,
                       const std::string& new_oid, std::uint32_t commits) {
  std::uint32_t files = 0;
  std::uint32_t insertions = 0;
  std::uint32_t deletions = 0;
  if (auto text = run_git_text(git, {"diff", "--shortstat", old_oid, new_oid})) {
    std::vector<std::string_view> words;
    base::WhiteSpaceSplitter splitter(*text);
    while (auto word = splitter.next()) words.push_back(*word);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      std::string_view name = words[i + 1];
      while (name.ends_with(',')) name.remove_suffix(1);
      const std::uint32_t number = parse_u32_decimal(words[i]).value_or(0);
      if (name == "file" || name == "files") files = number;
      if (name.starts_with("insertion")) insertions = number;
      if (name.starts_with("deletion")) deletions = number;
    }
  }
  return plural(commits, "commit", "commits") + std::string(kDot) + plural(files, "file", "files") +
         std::string(kDot) + "+" + std::to_string(insertions) + "/-" + std::to_string(deletions);
}

std::optional<std::string> recent_commits_line(const GitContext& git, const std::string& range,
                                               std::uint32_t commits) {
  auto text = run_git_text(git, {"log", "--format=%h%x09%s", "-n", "3", range});
  if (!text) return std::nullopt;
  LineSplitter lines(*text);
  std::vector<std::string> shown;
  while (auto line = next_tab_joined_line(lines)) shown.push_back(std::move(*line));
  if (shown.empty()) return std::nullopt;
  std::string joined = "[Pull] ";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) joined.append("; ");
    joined.append(shown[i]);
  }
  if (shown.size() < commits)
    joined.append("; " + std::to_string(commits - shown.size()) + " more");
  return joined;
}

std::string_view remote_word(protocol::GitRemoteKind kind) {
  switch (kind) {
    case protocol::GitRemoteKind::kFetch: return "fetch";
    case protocol::GitRemoteKind::kPull: return "pull";
    case protocol::GitRemoteKind::kPush: return "push";
  }
  return "fetch";
}

}  // namespace

RemoteSnapshot capture_remote_snapshot(const GitContext& git) {
  RemoteSnapshot snapshot;
  snapshot.branch = trimmed_text(git, current_branch_args()).value_or("");
  snapshot.upstream = upstream_of(git);
  snapshot.remote = remote_of(git, snapshot.upstream);
  snapshot.head_oid = resolve_git_revision(git, "HEAD");
  if (snapshot.upstream) {
    snapshot.upstream_oid = resolve_git_revision(git, *snapshot.upstream);
    snapshot.ahead = counted(git, {"rev-list", "--count", "@{upstream}..HEAD"});
  }
  snapshot.remote_refs = remote_refs_of(git);
  return snapshot;
}

std::vector<std::string> push_summary_lines(const RemoteSnapshot& before) {
  const std::string target = target_of(before);
  if (before.ahead == 0) {
    return {"[Push] " + target + std::string(kDot) + "OK" + std::string(kDot) + "nothing to push"};
  }
  std::string range;
  if (before.upstream_oid && before.head_oid) {
    range = std::string(kDot) + short_oid(*before.upstream_oid) + std::string(kArrow) +
            short_oid(*before.head_oid);
  }
  return {"[Push] " + target + std::string(kDot) + plural(before.ahead, "commit", "commits") +
          range + std::string(kDot) + "OK"};
}

std::vector<std::string> fetch_summary_lines(const RemoteSnapshot& before,
                                             const RemoteSnapshot& after) {
  std::size_t moved = 0;
  std::size_t fresh = 0;
  for (const auto& [name, oid] : after.remote_refs) {
    const auto old = before.remote_refs.find(name);
    if (old == before.remote_refs.end()) {
      ++moved;
      ++fresh;
    } else if (old->second != oid) {
      ++moved;
    }
  }
  std::vector<std::string> details;
  RemoteRefWalk walk(after.remote_refs);
  std::size_t remaining = kFetchDetails;
  while (auto detail = next_changed_remote_ref(walk, before.remote_refs, remaining)) {
    details.push_back(std::move(*detail));
  }
  if (fresh > 0 && details.size() < kFetchDetails) {
    details.push_back(plural(fresh, "new remote ref", "new remote refs"));
  }
  std::string outcome = "[Fetch] OK" + std::string(kDot);
  if (moved == 0) {
    outcome.append("remote refs unchanged");
  } else {
    outcome.append(plural(moved, "remote ref", "remote refs"));
    for (std::size_t i = 0; i < details.size(); ++i) {
      outcome.append(i == 0 ? std::string(kDot) : std::string("; ")).append(details[i]);
    }
  }
  return {"[Fetch] " + target_of(after), outcome};
}

std::vector<std::string> pull_summary_lines(const GitContext& git, const RemoteSnapshot& before,
                                            const RemoteSnapshot& after) {
  std::vector<std::string> lines = {"[Pull] " + target_of(after)};
  if (!before.head_oid || !after.head_oid) {
    lines.push_back("[Pull] OK");
    return lines;
  }
  if (*before.head_oid == *after.head_oid) {
    lines.push_back("[Pull] OK" + std::string(kDot) + "already up to date");
    return lines;
  }
  const std::string range = *before.head_oid + ".." + *after.head_oid;
  const std::uint32_t commits = counted(git, {"rev-list", "--count", range});
  lines.push_back("[Pull] OK" + std::string(kDot) +
                  line_stats(git, *before.head_oid, *after.head_oid, commits));
  if (auto recent = recent_commits_line(git, range, commits)) lines.push_back(std::move(*recent));
  return lines;
}

WorkspaceResult<GitRemoteOutcome> handle_git_remote(const GitContext& git,
                                                    protocol::GitRemoteKind kind) {
  QM_TRY_ASSIGN(const GitMutationGuard guard, lock_git_mutations(git));
  const RemoteSnapshot before = capture_remote_snapshot(git);
  QM_TRY(run_git_expect_success(git, *remote_operation_args(remote_word(kind), false)));
  const RemoteSnapshot after = capture_remote_snapshot(git);
  std::vector<std::string> lines;
  switch (kind) {
    case protocol::GitRemoteKind::kFetch: lines = fetch_summary_lines(before, after); break;
    case protocol::GitRemoteKind::kPull: lines = pull_summary_lines(git, before, after); break;
    case protocol::GitRemoteKind::kPush: lines = push_summary_lines(before); break;
  }
  QM_TRY_ASSIGN(protocol::GitMutationResult result, git_mutation_result(git));
  return GitRemoteOutcome{std::move(result), std::move(lines)};
}

}  // namespace quillmox::workspace
