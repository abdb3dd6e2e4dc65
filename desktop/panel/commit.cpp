#include "desktop/panel/commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/io_error/io_error.hpp"
#include "desktop/panel/git_reads.hpp"
#include "platform/detail/unique_fd.hpp"
#include "workspace/git_output.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::desktop::panel {
namespace {

constexpr std::size_t kMessageLimit = 1048576;

tl::unexpected<std::string> refuse(std::string_view text) {
  return tl::unexpected(std::string(text));
}

std::string os_text(int code) { return io_error_to_string(base::Error::from_errno(code)); }

std::string temp_directory(const GitSetup& setup) {
  if (setup.temp_dir) return *setup.temp_dir;
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : std::string("/tmp");
}

PanelResult<std::uint64_t> nanoseconds_now(const GitSetup& setup) {
  const auto since = setup.clock().time_since_epoch();
  if (since.count() < 0) return refuse("second time provided was later than self");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The repository's top level, canonical.
PanelResult<std::string> top_level(const GitSetup& setup, const std::string& dir) {
  QM_TRY_ASSIGN(const GitRunOutput top,
                run_git(setup, dir, {"rev-parse", "--show-toplevel"}, kGitTimeoutSeconds));
  if (top.exit_code != 0) return refuse("current project is not a Git repository");
  auto canonical = workspace::canonical_path(git_trimmed_output(top));
  if (!canonical) return tl::unexpected(os_text(canonical.error().value()));
  return std::move(*canonical);
}

// Every staged path of the repository must lie below the project's place in it.
PanelResult<void> check_staged_inside(const GitSetup& setup, const std::string& top,
                                      const std::string& position) {
  QM_TRY_ASSIGN(const GitRunOutput staged,
                run_git_expect_success(setup, top, {"diff", "--cached", "--name-only", "-z"}));
  for (const std::string_view path : workspace::split_nul_records(staged.output)) {
    if (!path_below(base::utf8_lossy(path), position)) {
      return refuse("staged files exist outside the session project");
    }
  }
  return {};
}

// The message file, made anew (never through a link someone planted in the shared folder) and
// readable by this user alone; a name already taken gets a later stamp.
struct MessageFile {
  std::string path;
  platform::detail::UniqueFd fd;
};

PanelResult<MessageFile> create_message_file(const GitSetup& setup) {
  QM_TRY_ASSIGN(std::uint64_t stamp, nanoseconds_now(setup));
  const std::string dir = temp_directory(setup);
  for (;;) {
    std::string path = dir + "/quillmox-commit-" + std::to_string(::getpid()) + "-" +
                       std::to_string(stamp) + ".txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return MessageFile{std::move(path), platform::detail::UniqueFd(fd)};
    if (errno != EEXIST) return tl::unexpected(os_text(errno));
    QM_TRY_ASSIGN(const std::uint64_t later, nanoseconds_now(setup));
    stamp = std::max(later, stamp + 1);
  }
}

PanelResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

PanelResult<std::string> create_git_commit(const GitSetup& setup, std::string project,
                                           std::string message, bool amend) {
  if (base::trim_white_space(message).empty()) return refuse("commit message is required");
  if (message.size() > kMessageLimit) return refuse("commit message is too large");
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY_ASSIGN(const std::string top, top_level(setup, dir));
  const auto position = path_below(dir, top);
  if (!position) return refuse(kPrefixNotFoundText);
  if (!position->empty()) QM_TRY(check_staged_inside(setup, top, *position));

  QM_TRY_ASSIGN(MessageFile file, create_message_file(setup));
  QM_TRY(write_all(file.fd.get(), message));
  file.fd.reset();
  std::vector<std::string> args{"commit", "-F", file.path};
  if (amend) args.emplace_back("--amend");
  auto run = run_git(setup, dir, args, kGitTimeoutSeconds);
  (void)::unlink(file.path.c_str());
  QM_TRY_ASSIGN(const GitRunOutput done, std::move(run));
  if (done.exit_code != 0) return tl::unexpected(git_error_text(done));
  return git_trimmed_output(done);
}

}  // namespace quillmox::desktop::panel
