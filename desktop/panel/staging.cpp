#include "desktop/panel/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/white_space.hpp"
#include "desktop/io_error/io_error.hpp"
#include "platform/detail/unique_fd.hpp"
#include "platform/piped_child.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::desktop::panel {
namespace {

using platform::detail::UniqueFd;

constexpr std::size_t kPatchLimit = 2097152;

tl::unexpected<std::string> refuse(std::string_view text) {
  return tl::unexpected(std::string(text));
}

std::string os_text(int code) { return io_error_to_string(base::Error::from_errno(code)); }

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_repo_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;
  for (const std::string& part : components(path)) {
    if (part == "..") return false;
  }
  return true;
}

// Removes everything below the directory `fd` names, never following a link.
PanelResult<void> empty_directory(int fd) {
  const int listing_fd = ::dup(fd);
  if (listing_fd < 0) return tl::unexpected(os_text(errno));
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return tl::unexpected(os_text(errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return tl::unexpected(os_text(errno));
    }
    if (S_ISDIR(info.st_mode)) {
      UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) return tl::unexpected(os_text(errno));
      QM_TRY(empty_directory(child.get()));
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return tl::unexpected(os_text(errno));
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      return tl::unexpected(os_text(errno));
    }
  }
  return {};
}

// The entry `name` in the directory `parent`: a link or file unlinked, a directory emptied and
// removed, all through descriptors, so a swap after the checks cannot redirect the removal.
PanelResult<void> remove_entry(int parent, const std::string& name) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0) return tl::unexpected(os_text(errno));
    return {};
  }
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return tl::unexpected(os_text(errno));
  QM_TRY(empty_directory(dir.get()));
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return tl::unexpected(os_text(errno));
  return {};
}

// The directory that holds the named entry, opened component by component from the root
// without following a link.
PanelResult<UniqueFd> open_parent(const std::string& root,
                                  const std::vector<std::string>& parents) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return tl::unexpected(os_text(errno));
  for (const std::string& part : parents) {
    UniqueFd next(
        ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return refuse(kPathEscapesText);
      return tl::unexpected(os_text(errno));
    }
    dir = std::move(next);
  }
  return dir;
}

// An untracked path: deleted when it names an entry inside the project.
PanelResult<void> delete_untracked(const std::string& root, const std::string& path) {
  std::vector<std::string> parts;
  for (std::string& part : components(path)) {
    if (part == ".git") return refuse(kPathEscapesText);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  }
  const std::string joined = root + "/" + path;
  struct stat info {};
  if (::stat(joined.c_str(), &info) != 0) return {};  // nothing there, or a dangling link
  auto canonical = workspace::canonical_path(joined);
  if (!canonical) return tl::unexpected(os_text(canonical.error().value()));
  if (parts.empty() || *canonical == root || !workspace::path_within(*canonical, root)) {
    return refuse(kPathEscapesText);
  }
  const std::string name = parts.back();
  parts.pop_back();
  // The parent as written must be the parent as it is: no link among the middle components.
  std::string expected_parent = root;
  for (const std::string& part : parts) expected_parent += "/" + part;
  auto parent = workspace::canonical_path(expected_parent);
  if (!parent) return tl::unexpected(os_text(parent.error().value()));
  if (*parent != expected_parent || !workspace::path_within(*parent, root)) {
    return refuse(kPathEscapesText);
  }
  QM_TRY_ASSIGN(const UniqueFd parent_fd, open_parent(root, parts));
  return remove_entry(parent_fd.get(), name);
}

PanelResult<void> discard_one(const GitSetup& setup, const std::string& project,
                              const std::string& root, const std::string& path) {
  QM_TRY_ASSIGN(
      const GitRunOutput tracked,
      run_git(setup, root, {"--literal-pathspecs", "ls-files", "--error-unmatch", "--", path},
              kGitTimeoutSeconds));
  if (tracked.exit_code == 0)
    return run_git_with_paths(setup, project, {"restore", "--worktree"}, {path});
  // Only 1 means "not known to git"; anything else (128 outside a repository) is git's refusal.
  if (tracked.exit_code != 1) return tl::unexpected(git_error_text(tracked));
  return delete_untracked(root, path);
}

}  // namespace

PanelResult<void> validate_repo_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return refuse("at least one path is required");
  for (const std::string& path : paths) {
    if (!is_repo_path(path)) return refuse("invalid repository path");
  }
  return {};
}

PanelResult<void> run_git_with_paths(const GitSetup& setup, const std::string& project,
                                     const std::vector<std::string>& leading,
                                     const std::vector<std::string>& paths) {
  QM_TRY(validate_repo_paths(paths));
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  std::vector<std::string> args{"--literal-pathspecs"};
  args.insert(args.end(), leading.begin(), leading.end());
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  QM_TRY(run_git_expect_success(setup, dir, args));
  return {};
}

PanelResult<void> stage_git_paths(const GitSetup& setup, std::string project,
                                  std::vector<std::string> paths) {
  return run_git_with_paths(setup, project, {"add"}, paths);
}

PanelResult<void> unstage_git_paths(const GitSetup& setup, std::string project,
                                    std::vector<std::string> paths) {
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  QM_TRY_ASSIGN(const GitRunOutput head,
                run_git(setup, dir, {"rev-parse", "--verify", "HEAD"}, kGitTimeoutSeconds));
  if (head.exit_code == 0)
    return run_git_with_paths(setup, project, {"restore", "--staged"}, paths);
  return run_git_with_paths(setup, project, {"rm", "--cached", "--quiet", "--ignore-unmatch"},
                            paths);
}

PanelResult<void> discard_git_paths(const GitSetup& setup, std::string project,
                                    std::vector<std::string> paths) {
  QM_TRY(validate_repo_paths(paths));
  QM_TRY_ASSIGN(const std::string root, resolve_git_project_dir(project));
  for (const std::string& path : paths) QM_TRY(discard_one(setup, project, root, path));
  return {};
}

PanelResult<void> apply_git_patch(const GitSetup& setup, std::string project, std::string patch,
                                  bool cached, bool reverse) {
  if (patch.empty() || patch.size() > kPatchLimit) return refuse("invalid patch size");
  QM_TRY_ASSIGN(const std::string dir, resolve_git_project_dir(project));
  platform::ChildCommand git("git");
  git.args({"apply", "--recount", "--whitespace=nowarn"}).cwd(dir);
  if (cached) git.arg("--cached");
  if (reverse) git.arg("--reverse");
  if (setup.environment) git.base_environment(*setup.environment);
  platform::CaptureOptions options;  // one loop writes the patch and drains both streams
  options.input = std::move(patch);
  auto run = platform::run_captured(git, options);
  if (!run) {
    if (run.error().kind == platform::ChildErrorKind::kProgramNotFound) {
      return refuse("program not found");
    }
    return tl::unexpected(run.error().os_code != 0 ? os_text(run.error().os_code)
                                                   : io_error_to_string(run.error().error));
  }
  if (run->status.code != 0) {
    return tl::unexpected(std::string(base::trim_white_space(git_output_text(run->errors))));
  }
  return {};
}

}  // namespace quillmox::desktop::panel
