#pragma once
// The workspace panel's side of the one git layer (workspace/git/git_process.hpp): the panel's
// bounds (2 MiB kept of each stream, 120 s, 900 s for the remote operations) and its texts. A run
// gives git's exit code with both streams whole, or one error text that says why there is none.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "platform/environment.hpp"
#include "workspace/git/git_process.hpp"

namespace quillmox::desktop::panel {

// A body's outcome: its value or the one text the page is answered with.
template <class T>
using PanelResult = base::Result<T, std::string>;

// The bounds of every run: bytes kept of each stream, and the time-outs in seconds.
inline constexpr std::size_t kGitOutputCap = 2097152;
inline constexpr std::uint64_t kGitTimeoutSeconds = 120;
inline constexpr std::uint64_t kGitRemoteTimeoutSeconds = 900;

// The runner's own texts.
inline constexpr std::string_view kGitNotInstalledText = "git_not_installed";
inline constexpr std::string_view kGitOutputExceededText = "git output exceeded limit";
inline constexpr std::string_view kGitTimedOutText = "git command timed out";
// The project directory's and a discarded path's refusals.
inline constexpr std::string_view kNotADirectoryText = "project path is not a directory";
inline constexpr std::string_view kPathEscapesText = "path escapes project root";

// What the panel's git runs inherit. The environment's PATH is where "git" is looked up.
struct GitSetup {
  // Absent: the desktop process's own environment.
  std::optional<platform::Environment> environment;
  // Where commit message files are made; absent: $TMPDIR, else /tmp.
  std::optional<std::string> temp_dir;
  // The clock that stamps a commit message file's name.
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

// A run that reached an exit code; never partial (over the cap is an error instead).
struct GitRunOutput {
  std::string output;
  std::string errors;
  std::int32_t exit_code = 0;
};

// Lossy UTF-8, cut after the last whole character that fits in 2,097,152 bytes.
std::string git_output_text(std::string_view bytes);

// Where the panel's git runs: `project_dir` with the setup's environment.
workspace::GitPlace git_place(const GitSetup& setup, const std::string& project_dir);
// The 2 MiB cap and `timeout_seconds`.
workspace::GitRunOptions panel_run_options(std::uint64_t timeout_seconds);

// A fault of the shared layer as the page's text: "git_not_installed", the system's description
// of a start failure, "git command timed out", "git output exceeded limit", git's error text,
// "path escapes project root", the nested repository refusal, or the I/O error's text.
std::string panel_fault_text(const workspace::GitFault& fault);

// The error text of a body that ran the shared layer.
template <class T>
PanelResult<T> panel_result(workspace::GitResult<T> result) {
  if (!result) return tl::unexpected(panel_fault_text(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs git in `project_dir` with `args`, bounded by `timeout_seconds`.
PanelResult<GitRunOutput> run_git(const GitSetup& setup, const std::string& project_dir,
                                  const std::vector<std::string>& args,
                                  std::uint64_t timeout_seconds);

// run_git with 120 s: the standard output on exit code 0, else the standard error untrimmed.
PanelResult<std::string> run_git_checked(const GitSetup& setup, const std::string& project_dir,
                                         const std::vector<std::string>& args);

// The canonical directory of the page's project path; "project path is not a directory" for
// anything else, the system's description when it cannot be canonicalised.
PanelResult<std::string> resolve_git_project_dir(std::string_view project);

// git's standard error, lossy UTF-8, trimmed at both ends: the failure text of most runs.
std::string git_error_text(const GitRunOutput& run);
// The standard output decoded and trimmed.
std::string git_trimmed_output(const GitRunOutput& run);

// A run of a validation or mutation: a non-zero exit answers git's trimmed standard error.
PanelResult<GitRunOutput> run_git_expect_success(const GitSetup& setup,
                                                 const std::string& project_dir,
                                                 const std::vector<std::string>& args);
// A checking run: exit code 0 passes; any other code answers `refusal` (git's output dropped).
PanelResult<void> run_git_check(const GitSetup& setup, const std::string& project_dir,
                                const std::vector<std::string>& args, std::string_view refusal);

}  // namespace quillmox::desktop::panel
