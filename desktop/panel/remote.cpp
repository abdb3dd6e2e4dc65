#include "desktop/panel/remote.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "base/white_space.hpp"

namespace quillmox::desktop::panel {
namespace {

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

std::optional<std::vector<std::string>> remote_args(std::string_view operation,
                                                    bool force_with_lease) {
  for (const RemoteRow& row : kRemoteOperations) {
    if (row.operation != operation || row.force_with_lease != force_with_lease) continue;
    std::vector<std::string> args;
    for (std::string_view arg : row.args) {
      if (!arg.empty()) args.emplace_back(arg);
    }
    return args;
  }
  return std::nullopt;
}

}  // namespace

PanelResult<std::string> run_git_remote_operation(const GitSetup& setup, std::string project,
                                                  std::string operation, bool force_with_lease) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  const auto args = remote_args(operation, force_with_lease);
  if (!args) return tl::unexpected(std::string("unsupported remote operation"));
  QM_TRY_ASSIGN(const GitRunOutput run, run_git(setup, dir, *args, kGitRemoteTimeoutSeconds));
  if (run.exit_code != 0) return tl::unexpected(git_error_text(run));
  const std::string joined = git_output_text(run.output) + git_output_text(run.errors);
  return std::string(base::trim_white_space(joined));
}

}  // namespace quillmox::desktop::panel
