/*
 * Commits what is staged, passing the message to git through a temporary file. The message is
 * checked first, then the project is resolved and placed within its repository, then staged paths
 * outside the project are ruled out. Only after that is the message file written and git run, so a
 * refusal on the way leaves neither a file nor a commit. All times come from the setup's clock.
 */
#include "desktop/panel/commit.hpp"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/white_space.hpp"
#include "desktop/io_error/io_error.hpp"
#include "desktop/panel/git_reads.hpp"
#include "workspace/git/git_commands.hpp"

namespace quillmox::desktop::panel {
namespace {

// 1 MiB, counted in bytes, not characters; a message of exactly this size still passes.
constexpr std::size_t kMessageLimit = 1048576;

tl::unexpected<std::string> refuse(std::string_view text) {
  return tl::unexpected(std::string(text));
}

std::string os_text(int code) { return io_error_to_string(base::Error::from_errno(code)); }

// A folder given in the setup wins over the default one.
std::string temp_directory(const GitSetup& setup) {
  return setup.temp_dir ? *setup.temp_dir : workspace::temporary_directory(std::nullopt);
}

// Nanoseconds since 1970 on the setup's clock; none before that.
std::optional<std::uint64_t> nanoseconds_now(const GitSetup& setup) {
  const auto since = setup.clock().time_since_epoch();
  // Must come before the unsigned cast, which would turn -1 into 18446744073709551615.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The repository's top level, canonical.
PanelResult<std::string> top_level(const GitSetup& setup, const std::string& dir) {
  // A failed git run is an error of its own; a run that finds no repository gives an empty
  // optional and the refusal below.
  QM_TRY_ASSIGN(const std::optional<std::string> top,
                panel_result(workspace::git_top_level(git_place(setup, dir),
                                                      panel_run_options(kGitTimeoutSeconds))));
  if (!top) return refuse("current project is not a Git repository");
  return *top;
}

// Every staged path of the repository must lie below the project's place in it.
PanelResult<void> check_staged_inside(const GitSetup& setup, const std::string& top,
                                      const std::string& position) {
  // Runs at the repository's top, not in the project's folder, because the question covers the
  // whole repository.
  QM_TRY_ASSIGN(const std::vector<std::string> outside,
                panel_result(workspace::staged_paths_outside(
                    git_place(setup, top), position, panel_run_options(kGitTimeoutSeconds))));
  if (!outside.empty()) return refuse("staged files exist outside the session project");
  return {};
}

// The message file, made anew (never through a link someone planted in the shared folder) and
// readable by this user alone.
PanelResult<workspace::CommitMessageFile> create_message_file(const GitSetup& setup,
                                                              std::string_view message) {
  // Asked up front because the stamp callable below can return only a number: a clock before 1970
  // is refused here with a text instead of ending up as stamp 0.
  if (!nanoseconds_now(setup)) return refuse("second time provided was later than self");
  // Process 4242 with stamp 17 gives "quillmox-commit-4242-17.txt", so two running processes do
  // not share a name.
  const auto name = [pid = std::to_string(::getpid())](std::uint64_t stamp) {
    return "quillmox-commit-" + pid + "-" + std::to_string(stamp) + ".txt";
  };
  auto file = workspace::create_commit_message_file(
      temp_directory(setup), message, name, [&] { return nanoseconds_now(setup).value_or(0); });
  if (!file) return tl::unexpected(os_text(file.error().value()));
  return std::move(*file);
}

}  // namespace

PanelResult<std::string> create_git_commit(const GitSetup& setup, std::string project,
                                           std::string message, bool amend) {
  // Trimming serves only this test; the message goes into the file as typed.
  if (base::trim_white_space(message).empty()) return refuse("commit message is required");
  if (message.size() > kMessageLimit) return refuse("commit message is too large");
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY_ASSIGN(const std::string top, top_level(setup, dir));
  // For a project in /r/app with its top at /r this is "app"; it is empty when the project is the
  // top itself.
  const auto position = path_below(dir, top);
  if (!position) return refuse(kPrefixNotFoundText);
  // At the top nothing can lie outside the project, so the extra git run is skipped.
  if (!position->empty()) QM_TRY(check_staged_inside(setup, top, *position));

  // Held in a local until the function returns, as git reads the message from this path during the
  // run below.
  QM_TRY_ASSIGN(const workspace::CommitMessageFile file, create_message_file(setup, message));
  auto run = run_git(setup, dir, workspace::commit_args(file.path(), amend), kGitTimeoutSeconds);
  QM_TRY_ASSIGN(const GitRunOutput done, std::move(run));
  // A refusal by git, such as nothing to commit, is told in git's own words.
  if (done.exit_code != 0) return tl::unexpected(git_error_text(done));
  return git_trimmed_output(done);
}

}  // namespace quillmox::desktop::panel
