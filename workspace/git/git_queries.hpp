#pragma once
// Read-only looks into the repository: diffs in byte pages, history pages, one commit in full and
// the branches, remote branches and tags. None takes the mutation lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace/payloads.hpp"
#include "protocol/workspace/request.hpp"
#include "workspace/git/git_runner.hpp"

namespace quillmox::workspace {

inline constexpr std::size_t kDiffPageLimit = 786432;
inline constexpr std::size_t kHistoryLimit = 20;
inline constexpr std::string_view kInvalidHistoryCursorText = "invalid history cursor";
inline constexpr std::string_view kInvalidHistoryReferenceText = "invalid history reference";
inline constexpr std::string_view kInvalidCommitDetailText = "invalid commit detail";

// One page of `bytes` from the cursor (decimal, an optional "+"; unreadable counts as 0) of at
// most `max_bytes` (0 counts as 1, at most 768 KiB). A page never ends inside a valid multi-byte
// character unless that would leave it empty, so every next cursor lies beyond its start.
protocol::ContentPage diff_page(std::string_view bytes, const std::optional<std::string>& cursor,
                                std::uint32_t max_bytes);

WorkspaceResult<protocol::ContentPage> handle_git_diff(const GitContext& git,
                                                       const protocol::GitDiffTarget& target,
                                                       const std::optional<std::string>& cursor,
                                                       std::uint32_t max_bytes);

WorkspaceResult<protocol::GitHistoryPage> handle_git_history(
    const GitContext& git, std::string_view query, std::string_view author,
    std::string_view reference, const std::optional<std::string>& cursor, std::uint16_t limit);

WorkspaceResult<protocol::GitCommitDetail> handle_git_commit_detail(
    const GitContext& git, std::string_view oid, const std::optional<std::string>& cursor,
    std::uint32_t max_bytes);

WorkspaceResult<std::vector<protocol::GitRef>> handle_git_list_refs(const GitContext& git);

}  // namespace quillmox::workspace
