#pragma once
// The workspace panel's one way to run git: the program "git" from the search path in a project
// directory, no shell, no terminal, standard input on the null device, prompts switched off, a
// time-out, and at most 2 MiB kept of each output stream. A run gives git's exit code with both
// streams whole, or one error text that says why there is no exit code.
//
// Each run has two reader threads, one per stream, that drain their pipe to its end while git
// runs. A time-out kills git's whole process group (a helper git started may hold the pipes), and
// the readers are stopped through a wake descriptor, so no run outlives its deadline by more
// than the time a killed process needs to end.
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/environment.hpp"
#include "platform/piped_child.hpp"

namespace quillmox::desktop::panel {

// A body's outcome: its value or the one text the page is answered with.
template <class T>
using PanelResult = base::Result<T, std::string>;

inline constexpr std::size_t kGitOutputCap = 2097152;
inline constexpr std::size_t kGitReadChunk = 8192;
inline constexpr std::uint64_t kGitTimeoutSeconds = 120;
inline constexpr std::uint64_t kGitRemoteTimeoutSeconds = 900;

inline constexpr std::string_view kGitNotInstalledText = "git_not_installed";
inline constexpr std::string_view kGitStdoutUnavailableText = "git stdout unavailable";
inline constexpr std::string_view kGitStderrUnavailableText = "git stderr unavailable";
inline constexpr std::string_view kGitStdoutReaderFailedText = "git stdout reader failed";
inline constexpr std::string_view kGitStderrReaderFailedText = "git stderr reader failed";
inline constexpr std::string_view kGitOutputExceededText = "git output exceeded limit";
inline constexpr std::string_view kGitTimedOutText = "git command timed out";
inline constexpr std::string_view kNotADirectoryText = "project path is not a directory";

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

// What one reader kept of its stream.
struct CappedRead {
  std::string bytes;
  bool truncated = false;  // more than the cap came
  bool stopped = false;    // the owner stopped the reader before the end of the stream
};

// Drains `pipe` to its end in reads of 8192 bytes, keeping at most 2,097,152 bytes. Returns early
// (with `stopped`) once `wake_fd` turns readable. Closes the pipe before it returns.
PanelResult<CappedRead> read_pipe_capped(platform::PipeReader pipe, int wake_fd);

// Lossy UTF-8, cut after the last whole character that fits in 2,097,152 bytes.
std::string git_output_text(std::string_view bytes);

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
