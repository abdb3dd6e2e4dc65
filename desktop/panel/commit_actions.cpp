#include "desktop/panel/commit_actions.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace quillmox::desktop::panel {
namespace {

struct Word {
  std::string_view page;
  std::string_view git;
};

constexpr std::array<Word, 2> kCommitActions{
    {{"revert", "revert"}, {"cherry_pick", "cherry-pick"}}};
constexpr std::array<Word, 3> kResetModes{
    {{"soft", "--soft"}, {"mixed", "--mixed"}, {"hard", "--hard"}}};

template <std::size_t N>
std::optional<std::string> git_word(const std::array<Word, N>& table, std::string_view page) {
  for (const Word& word : table) {
    if (word.page == page) return std::string(word.git);
  }
  return std::nullopt;
}

}  // namespace

bool is_commit_id(std::string_view text) noexcept { return workspace::is_hex_commit_id(text, 7); }

PanelResult<std::string> run_commit_action(const GitSetup& setup, std::string project,
                                           std::string action, std::string commit) {
  if (!is_commit_id(commit)) return tl::unexpected(std::string(workspace::kInvalidCommitIdText));
  const auto subcommand = git_word(kCommitActions, action);
  if (!subcommand) return tl::unexpected(std::string("unsupported commit action"));
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY_ASSIGN(const GitRunOutput run, run_git_expect_success(setup, dir, {*subcommand, commit}));
  return git_trimmed_output(run);
}

PanelResult<void> reset_to_commit(const GitSetup& setup, std::string project, std::string commit,
                                  std::string mode) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  if (!is_commit_id(commit)) return tl::unexpected(std::string(workspace::kInvalidCommitIdText));
  const auto option = git_word(kResetModes, mode);
  if (!option) return tl::unexpected(std::string("invalid reset mode"));
  QM_TRY(run_git_expect_success(setup, dir, {"reset", *option, commit}));
  return {};
}

}  // namespace quillmox::desktop::panel
