#pragma once
// Fetch, pull and push, with a few lines that say what changed, from a snapshot of the branch,
// its upstream and the remote-tracking refs taken before and after the command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/workspace/payloads.hpp"
#include "protocol/workspace/request.hpp"
#include "workspace/git/git_runner.hpp"
#include "workspace/git_output.hpp"

namespace quillmox::workspace {

struct RemoteSnapshot {
  std::string branch;  // empty on a detached HEAD or when unreadable
  std::string remote;
  std::optional<std::string> upstream;
  std::optional<std::string> head_oid;
  std::optional<std::string> upstream_oid;
  RemoteRefMap remote_refs;
  std::uint32_t ahead = 0;
};

struct GitRemoteOutcome {
  protocol::GitMutationResult result;
  std::vector<std::string> lines;  // each begins "[Fetch] ", "[Pull] " or "[Push] "
};

// Never fails: every failing git run leaves its field empty, absent or 0.
RemoteSnapshot capture_remote_snapshot(const GitContext& git);

// The summary lines of each kind, from the snapshots (pull also runs git for its counts).
std::vector<std::string> push_summary_lines(const RemoteSnapshot& before);
std::vector<std::string> fetch_summary_lines(const RemoteSnapshot& before,
                                             const RemoteSnapshot& after);
std::vector<std::string> pull_summary_lines(const GitContext& git, const RemoteSnapshot& before,
                                            const RemoteSnapshot& after);

// The lock held throughout; git's failure (conflict with the cleaned text) ends it with no lines.
WorkspaceResult<GitRemoteOutcome> handle_git_remote(const GitContext& git,
                                                    protocol::GitRemoteKind kind);

}  // namespace quillmox::workspace
