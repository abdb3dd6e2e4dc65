#include "desktop/panel/repository_summary.hpp"

#include <sys/stat.h>

#include <array>
#include <limits>

#include "base/white_space.hpp"

namespace quillmox::desktop::panel {
namespace {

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

// A decimal count with an optional "+", the integer parser's texts for anything else.
PanelResult<std::uint32_t> parse_count(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  // Digit by digit, as the integer parser goes: an overflow is reported where it happens.
  for (const char c : word) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return tl::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The upstream and both counts; none of them without an upstream.
struct Tracking {
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};

PanelResult<Tracking> read_tracking(const GitSetup& setup, const std::string& dir) {
  QM_TRY_ASSIGN(
      const GitRunOutput upstream,
      run_git(setup, dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"},
              kGitTimeoutSeconds));
  if (upstream.exit_code != 0) return Tracking{};
  QM_TRY_ASSIGN(
      const std::string counts,
      run_git_checked(setup, dir, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"}));
  QM_TRY_ASSIGN(const auto ahead_behind, parse_ahead_behind(counts));
  return Tracking{non_empty(git_trimmed_output(upstream)), ahead_behind.first, ahead_behind.second};
}

std::optional<std::string> find_operation(const GitSetup& setup, const std::string& dir) {
  auto git_dir = run_git_checked(setup, dir, {"rev-parse", "--git-dir"});
  if (!git_dir) return std::nullopt;
  const std::string trimmed(base::trim_white_space(*git_dir));
  return operation_in_progress(trimmed.starts_with('/') ? trimmed : dir + "/" + trimmed);
}

}  // namespace

PanelResult<std::pair<std::uint32_t, std::uint32_t>> parse_ahead_behind(std::string_view text) {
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
  for (const OperationMarker& marker : kOperationMarkers) {
    struct stat info {};
    if (::stat((git_dir + "/" + std::string(marker.entry)).c_str(), &info) == 0) {
      return std::string(marker.operation);
    }
  }
  return std::nullopt;
}

PanelResult<GitRepositorySummary> read_repository_summary(const GitSetup& setup,
                                                          std::string project) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY_ASSIGN(const bool repository,
                panel_result(workspace::is_git_repository(git_place(setup, dir),
                                                          panel_run_options(kGitTimeoutSeconds))));
  if (!repository) return GitRepositorySummary{};
  QM_TRY_ASSIGN(const std::string branch,
                run_git_checked(setup, dir, {"branch", "--show-current"}));
  QM_TRY_ASSIGN(Tracking tracking, read_tracking(setup, dir));
  return GitRepositorySummary{
      .is_repo = true,
      .branch = non_empty(std::string(base::trim_white_space(branch))),
      .upstream = std::move(tracking.upstream),
      .ahead = tracking.ahead,
      .behind = tracking.behind,
      .operation = find_operation(setup, dir),
  };
}

}  // namespace quillmox::desktop::panel
