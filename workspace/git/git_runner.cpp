#include "workspace/git/git_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "base/url_credentials.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "workspace/git_output.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::workspace {
namespace {

using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;

constexpr std::size_t kCleanTextLimit = 4096;
constexpr std::size_t kCleanTextCut = 4093;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

WorkspaceResult<GitRun> run_git(const GitContext& git, const GitArgs& args,
                                std::optional<std::string> input) {
  GitRunOptions options;
  options.input = std::move(input);
  auto run = run_git_process(git_place(git), args, std::move(options));
  if (!run) return tl::unexpected(workspace_error_of(run.error()));
  return std::move(*run);
}

WorkspaceError io_error(int os_code) {
  return workspace_error_from_io(std::error_code(os_code, std::generic_category()));
}

// ---- cleaning ----

bool is_dropped_control(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

// Control sequences, CR and other control characters out, CR and CR LF as one line break.
std::string without_control_characters(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::decode_utf8_at(text, pos);
    if (c == 0x1B) {
      if (pos < text.size() && text[pos] == '[') {
        ++pos;
        while (pos < text.size()) {
          const char32_t final_byte = base::decode_utf8_at(text, pos);
          if (final_byte >= 0x40 && final_byte <= 0x7E) break;
        }
      } else if (pos < text.size()) {
        base::decode_utf8_at(text, pos);
      }
      continue;
    }
    if (c == '\r') {
      if (pos < text.size() && text[pos] == '\n') ++pos;
      if (!out.ends_with('\n')) out.push_back('\n');
      continue;
    }
    if (is_dropped_control(c)) continue;
    base::append_utf8(out, c);
  }
  return out;
}

std::string with_lines_trimmed(std::string_view text) {
  std::string out;
  LineSplitter lines(text);
  bool first = true;
  while (auto line = next_trimmed_line(lines)) {
    if (!first) out.push_back('\n');
    out.append(*line);
    first = false;
  }
  return out;
}

// "scheme://user:secret@host" → "scheme://[redacted]@host", up to the authority's last "@".
std::string with_credentials_hidden(std::string_view text) {
  return base::replace_url_userinfo(text, [](std::string_view) { return "[redacted]"; });
}

// The start of the character that holds byte `pos` of valid UTF-8.
std::size_t character_start(std::string_view text, std::size_t pos) {
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::string bounded(std::string text) {
  if (text.size() <= kCleanTextLimit) return text;
  const std::size_t cut = character_start(text, kCleanTextCut);
  std::string out(base::trim_white_space_end(std::string_view(text).substr(0, cut)));
  out.append(kEllipsis);
  return out;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

GitPlace git_place(const GitContext& git) {
  return GitPlace{git.project.root, git.environment, true, true};
}

WorkspaceResult<GitRun> run_git_capture(const GitContext& git, const GitArgs& args) {
  return run_git(git, args, std::nullopt);
}

WorkspaceResult<GitRun> run_git_capture_with_input(const GitContext& git, const GitArgs& args,
                                                   std::string input) {
  return run_git(git, args, std::move(input));
}

WorkspaceError workspace_error_of(const GitFault& fault) {
  switch (fault.kind) {
    case GitFaultKind::kNotInstalled:
      return map_git_spawn_error(std::make_error_code(std::errc::no_such_file_or_directory));
    case GitFaultKind::kGitFailed:
      return workspace_error(WorkspaceErrorCode::kConflict, clean_git_error_text(fault.run.errors),
                             false);
    case GitFaultKind::kEscapesProject: return path_outside_project_error();
    case GitFaultKind::kWorkTreeOutside:
      return workspace_error(WorkspaceErrorCode::kPathOutsideProject,
                             std::string(kWorkTreeOutsideText) + fault.path, false);
    case GitFaultKind::kMissing: return io_error(ENOENT);
    case GitFaultKind::kNestedRepository:
      return invalid_request_error(std::string(kNestedRepositoryText) + fault.path);
    case GitFaultKind::kTimedOut:
    case GitFaultKind::kOutputExceeded: return io_error(EIO);  // the phone's runs set no bounds
    case GitFaultKind::kStartFailed:
    case GitFaultKind::kInputFailed:
    case GitFaultKind::kIo: return io_error(fault.os_code);
  }
  return io_error(EIO);
}

std::string clean_git_error_text(std::string_view error_bytes) {
  const std::string decoded = base::utf8_lossy(error_bytes);
  const std::string lines = with_lines_trimmed(without_control_characters(decoded));
  std::string text = bounded(with_credentials_hidden(base::trim_white_space(lines)));
  if (text.empty()) return std::string(kGitFailedText);
  return text;
}

std::optional<WorkspaceError> git_failure_error(const GitRun& run) {
  if (run.status.code == 0) return std::nullopt;
  return workspace_error(WorkspaceErrorCode::kConflict, clean_git_error_text(run.errors), false);
}

WorkspaceResult<std::string> run_git_text(const GitContext& git, const GitArgs& args) {
  QM_TRY_ASSIGN(const GitRun run, run_git_capture(git, args));
  if (auto failure = git_failure_error(run)) return tl::unexpected(std::move(*failure));
  return base::utf8_lossy(run.output);
}

WorkspaceResult<void> run_git_expect_success(const GitContext& git, const GitArgs& args) {
  QM_TRY_ASSIGN(const GitRun run, run_git_capture(git, args));
  if (auto failure = git_failure_error(run)) return tl::unexpected(std::move(*failure));
  return {};
}

WorkspaceResult<void> require_git_repository(const GitContext& git) {
  auto inside = is_git_repository(git_place(git), {});
  if (!inside) return tl::unexpected(workspace_error_of(inside.error()));
  if (!*inside) {
    return tl::unexpected(
        workspace_error(WorkspaceErrorCode::kNotGitRepository, kNotGitRepositoryText, false));
  }
  return {};
}

std::optional<std::string> resolve_git_revision(const GitContext& git, std::string_view revision) {
  auto run = run_git_capture(git, {"rev-parse", "--verify", std::string(revision)});
  if (!run || run->status.code != 0) return std::nullopt;
  const std::string text = base::utf8_lossy(run->output);
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

WorkspaceResult<GitMutationGuard> lock_git_mutations(const GitContext& git) {
  GitMutationGuard guard(*git.mutation_lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    return tl::unexpected(workspace_error(WorkspaceErrorCode::kBusy, kWorkspaceBusyText, true));
  }
  return guard;
}

WorkspaceResult<std::vector<std::string>> checked_project_paths(
    const GitContext& git, const std::vector<std::string>& paths) {
  if (paths.empty()) return tl::unexpected(invalid_request_error(kPathRequiredText));
  std::vector<std::string> checked;
  for (const std::string& path : paths) {
    std::string normalised = slash_separated_path(path);
    QM_TRY(resolve_project_path(git.project, normalised));
    checked.push_back(std::move(normalised));
  }
  return checked;
}

WorkspaceResult<void> check_commit_id(std::string_view oid) {
  if (!is_hex_commit_id(oid, 4)) return tl::unexpected(invalid_request_error(kInvalidCommitIdText));
  return {};
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  return parse_decimal<std::uint64_t>(text);
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  return parse_decimal<std::uint32_t>(text);
}

}  // namespace quillmox::workspace
