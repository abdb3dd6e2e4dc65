/*
 * Runs git for the panel through the shared workspace layer and turns each outcome into either a
 * value or one text for the page. Calls go down through run_git, which supplies the directory,
 * environment, cap and time-out, and faults come back through panel_fault_text. The other run
 * functions build on run_git and differ in how they answer a non-zero exit code. Nothing is kept
 * between calls.
 */
#include "desktop/panel/panel_git.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/io_error/io_error.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::desktop::panel {
namespace {

// A time-out beyond any real run, so the deadline's arithmetic cannot overflow.
constexpr std::uint64_t kLongestTimeout = 100ULL * 365 * 24 * 3600;

std::string system_text(int os_code) {
  return io_error_to_string(base::Error::from_errno(os_code));
}

tl::unexpected<std::string> failure(std::string_view text) {
  return tl::unexpected(std::string(text));
}

}  // namespace

// The cap is applied again after decoding because lossy decoding can lengthen the text: one
// invalid byte becomes a three-byte replacement character.
std::string git_output_text(std::string_view bytes) {
  std::string text = base::utf8_lossy(bytes);
  if (text.size() <= kGitOutputCap) return text;
  // text[end] is the first byte to be dropped. If a three-byte character starts at 2097151, end
  // steps back from 2097152 to 2097151 and the whole character goes; if a character starts exactly
  // at the cap, nothing more is lost.
  std::size_t end = kGitOutputCap;
  // Back to the start of the character that would cross the cap.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

workspace::GitPlace git_place(const GitSetup& setup, const std::string& project_dir) {
  return workspace::GitPlace{project_dir, setup.environment, false, true};
}

workspace::GitRunOptions panel_run_options(std::uint64_t timeout_seconds) {
  workspace::GitRunOptions options;
  options.output_cap = kGitOutputCap;
  // The clamp comes before the conversion to the signed seconds type: 900 stays 900, while the
  // largest 64-bit value becomes 3,153,600,000.
  options.timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout_seconds, kLongestTimeout));
  return options;
}

std::string panel_fault_text(const workspace::GitFault& fault) {
  using workspace::GitFaultKind;
  switch (fault.kind) {
    case GitFaultKind::kNotInstalled: return std::string(kGitNotInstalledText);
    case GitFaultKind::kStartFailed:
      // Without an errno value, the text has to come from the start error itself.
      if (fault.os_code == 0 && fault.start) return io_error_to_string(fault.start->error);
      return system_text(fault.os_code);
    case GitFaultKind::kTimedOut: return std::string(kGitTimedOutText);
    case GitFaultKind::kOutputExceeded: return std::string(kGitOutputExceededText);
    case GitFaultKind::kGitFailed:
      return std::string(base::trim_white_space(git_output_text(fault.run.errors)));
    case GitFaultKind::kEscapesProject: return std::string(kPathEscapesText);
    case GitFaultKind::kNestedRepository:
      return std::string(workspace::kNestedRepositoryText) + fault.path;
    case GitFaultKind::kMissing: return system_text(ENOENT);
    case GitFaultKind::kWorkTreeOutside:
      return std::string(workspace::kWorkTreeOutsideText) + fault.path;
    case GitFaultKind::kInputFailed:
    case GitFaultKind::kIo: return system_text(fault.os_code);
  }
  // Reached only when the kind matches none of the cases above.
  return system_text(EIO);
}

// A non-zero exit code is still a value here, so callers must test exit_code themselves; only a
// fault of the shared layer becomes an error.
PanelResult<GitRunOutput> run_git(const GitSetup& setup, const std::string& project_dir,
                                  const std::vector<std::string>& args,
                                  std::uint64_t timeout_seconds) {
  QM_TRY_ASSIGN(workspace::GitRun run,
                panel_result(workspace::run_git_process(git_place(setup, project_dir), args,
                                                        panel_run_options(timeout_seconds))));
  return GitRunOutput{std::move(run.output), std::move(run.errors),
                      static_cast<std::int32_t>(run.status.code)};
}

PanelResult<std::string> run_git_checked(const GitSetup& setup, const std::string& project_dir,
                                         const std::vector<std::string>& args) {
  QM_TRY_ASSIGN(const GitRunOutput run, run_git(setup, project_dir, args, kGitTimeoutSeconds));
  if (run.exit_code != 0) return tl::unexpected(git_output_text(run.errors));
  return git_output_text(run.output);
}

PanelResult<std::string> resolve_git_project_dir(std::string_view project) {
  auto canonical = workspace::canonical_path(project);
  if (!canonical) return tl::unexpected(system_text(canonical.error().value()));
  struct stat info {};
  // A failing stat, for instance when the directory vanished after it was canonicalised, gets the
  // same text as a path that is a file.
  if (::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return failure(kNotADirectoryText);
  }
  return std::move(*canonical);
}

std::string git_error_text(const GitRunOutput& run) {
  return std::string(base::trim_white_space(git_output_text(run.errors)));
}

std::string git_trimmed_output(const GitRunOutput& run) {
  return std::string(base::trim_white_space(git_output_text(run.output)));
}

PanelResult<GitRunOutput> run_git_expect_success(const GitSetup& setup,
                                                 const std::string& project_dir,
                                                 const std::vector<std::string>& args) {
  QM_TRY_ASSIGN(GitRunOutput run, run_git(setup, project_dir, args, kGitTimeoutSeconds));
  // The text is empty when git failed without writing to standard error.
  if (run.exit_code != 0) return tl::unexpected(git_error_text(run));
  return run;
}

PanelResult<void> run_git_check(const GitSetup& setup, const std::string& project_dir,
                                const std::vector<std::string>& args, std::string_view refusal) {
  // A run that yields no exit code, such as a time-out, returns its own text here and not the
  // refusal.
  QM_TRY_ASSIGN(const GitRunOutput run, run_git(setup, project_dir, args, kGitTimeoutSeconds));
  if (run.exit_code != 0) return failure(refusal);
  return {};
}

}  // namespace quillmox::desktop::panel
