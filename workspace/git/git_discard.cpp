// The discard of one path, for both git front ends. An untracked entry is deleted through
// descriptors opened from the project root (ProjectDirectory: no link on the root's own path)
// without following a link, so a link swapped in after a check cannot redirect the removal; a
// directory is searched whole for another repository before anything of it goes, as
// `git clean -d` keeps such a directory too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.hpp"
#include "platform/detail/unique_fd.hpp"
#include "workspace/git/git_process.hpp"
#include "workspace/project_directory.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::workspace {
namespace {

using platform::detail::UniqueFd;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

tl::unexpected<GitFault> fault(GitFaultKind kind, int os_code = 0) {
  return tl::unexpected(GitFault{kind, os_code, std::nullopt, {}, {}});
}

tl::unexpected<GitFault> io_fault(int os_code) { return fault(GitFaultKind::kIo, os_code); }

tl::unexpected<GitFault> nested_repository(std::string path) {
  return tl::unexpected(
      GitFault{GitFaultKind::kNestedRepository, 0, std::nullopt, {}, base::utf8_lossy(path)});
}

bool is_git_dir_name(std::string_view name) {
  constexpr std::string_view kGitDir = ".git";
  if (name.size() != kGitDir.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    if (c != kGitDir[i]) return false;
  }
  return true;
}

std::string joined(const std::string& base, const std::string& name) {
  return base.empty() ? name : base + "/" + name;
}

// The names in the directory `fd`, without "." and "..".
GitResult<std::vector<std::string>> entry_names(int fd) {
  const int listing_fd = ::dup(fd);
  if (listing_fd < 0) return io_fault(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return io_fault(error);
  }
  // The duplicate shares the position of `fd`, which an earlier listing left at the end.
  ::rewinddir(listing);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

bool is_directory_entry(int parent, const std::string& name) {
  struct stat info {};
  return ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// A ".git" entry anywhere below the directory `fd` (links are not followed) refuses the discard.
GitResult<void> refuse_nested_repository(int fd, const std::string& path) {
  QM_TRY_ASSIGN(const std::vector<std::string> names, entry_names(fd));
  for (const std::string& name : names) {
    if (is_git_dir_name(name)) return nested_repository(path);
  }
  for (const std::string& name : names) {
    if (!is_directory_entry(fd, name)) continue;
    const UniqueFd child(::openat(fd, name.c_str(), kDirectoryFlags));
    if (child.get() < 0) return io_fault(errno);
    QM_TRY(refuse_nested_repository(child.get(), joined(path, name)));
  }
  return {};
}

// Removes everything below the directory `fd`, never following a link.
GitResult<void> empty_directory(int fd) {
  QM_TRY_ASSIGN(const std::vector<std::string> names, entry_names(fd));
  for (const std::string& name : names) {
    if (is_directory_entry(fd, name)) {
      const UniqueFd child(::openat(fd, name.c_str(), kDirectoryFlags));
      if (child.get() < 0) return io_fault(errno);
      QM_TRY(empty_directory(child.get()));
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return io_fault(errno);
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      return io_fault(errno);
    }
  }
  return {};
}

// The project's own failure to open as an errno, for the callers' texts.
int open_failure_code(const protocol::WorkspaceError& error) {
  switch (error.code) {
    case protocol::WorkspaceErrorCode::kNotFound: return ENOENT;
    case protocol::WorkspaceErrorCode::kPermissionDenied: return EACCES;
    default: return EIO;
  }
}

tl::unexpected<GitFault> confined_fault(std::error_code error) {
  if (leaves_project(error) || error == std::errc::too_many_symbolic_link_levels) {
    return fault(GitFaultKind::kEscapesProject);
  }
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    return fault(GitFaultKind::kMissing);
  }
  return io_fault(error.value());
}

// The directory that holds the named entry, opened from the root one component at a time
// without following a link: a path is discarded by the name git knows it by, never through a
// link that stays inside (a link that leaves is refused the same way). Every directory passed
// that holds .git is another repository, whose files git keeps.
GitResult<UniqueFd> open_parent(const ProjectDirectory& project, const PathComponents& parents) {
  UniqueFd dir(::dup(project.descriptor()));
  if (dir.get() < 0) return io_fault(errno);
  std::string walked;
  for (const std::string& part : parents) {
    UniqueFd next(::openat(dir.get(), part.c_str(), kDirectoryFlags));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return fault(GitFaultKind::kEscapesProject);
      if (errno == ENOENT) return fault(GitFaultKind::kMissing);
      return io_fault(errno);
    }
    walked = joined(walked, part);
    struct stat info {};
    if (::fstatat(next.get(), ".git", &info, AT_SYMLINK_NOFOLLOW) == 0) {
      return nested_repository(walked);
    }
    dir = std::move(next);
  }
  return dir;
}

// A link is removed as a link, but only when what it leads to lies inside the project and is
// not the project itself.
GitResult<void> check_link_target(const ProjectDirectory& project, const PathComponents& parts) {
  auto target = project.open_components(parts, O_PATH);
  if (!target) return confined_fault(target.error());
  if (target->final_name.empty()) return fault(GitFaultKind::kEscapesProject);
  return {};
}

GitResult<void> delete_untracked(const std::string& root, const std::string& path) {
  if (!is_discardable_path(path)) return fault(GitFaultKind::kEscapesProject);
  auto project = ProjectDirectory::open(ProjectRoot{root, {}});
  if (!project) return io_fault(open_failure_code(project.error()));
  const PathComponents parts = *request_path_components(path);
  std::string entry_path;
  for (const std::string& part : parts) entry_path = joined(entry_path, part);
  const std::string& name = parts.back();
  QM_TRY_ASSIGN(const UniqueFd parent,
                open_parent(*project, PathComponents(parts.begin(), parts.end() - 1)));
  struct stat info {};
  if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return fault(GitFaultKind::kMissing);
    // Unreadable metadata: removed as a file.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return io_fault(errno);
    return {};
  }
  if (S_ISLNK(info.st_mode)) QM_TRY(check_link_target(*project, parts));
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return io_fault(errno);
    return {};
  }
  const UniqueFd dir(::openat(parent.get(), name.c_str(), kDirectoryFlags));
  if (dir.get() < 0) return io_fault(errno);
  QM_TRY(refuse_nested_repository(dir.get(), entry_path));
  QM_TRY(empty_directory(dir.get()));
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return io_fault(errno);
  return {};
}

}  // namespace

bool is_discardable_path(std::string_view path) {
  const auto parts = request_path_components(path);
  return parts && !parts->empty() && std::none_of(parts->begin(), parts->end(), is_git_dir_name);
}

GitResult<void> discard_git_path(const GitPlace& place, const std::string& path,
                                 const GitRunOptions& options) {
  QM_TRY_ASSIGN(
      const GitRun known,
      run_git_process(place, literal_path_args({"ls-files", "--error-unmatch"}, {path}), options));
  if (known.status.code == 0) {
    QM_TRY(
        run_git_succeeding(place, literal_path_args({"restore", "--worktree"}, {path}), options));
    return {};
  }
  // Only 1 means "not in the index"; anything else is git's refusal, not an untracked path.
  if (known.status.code != 1) {
    return tl::unexpected(GitFault{GitFaultKind::kGitFailed, 0, std::nullopt, known, {}});
  }
  return delete_untracked(place.dir, path);
}

}  // namespace quillmox::workspace
