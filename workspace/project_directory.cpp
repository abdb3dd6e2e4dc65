#include "workspace/project_directory.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>

namespace quillmox::workspace {
namespace {

using platform::detail::UniqueFd;

// The kernel's own bound on the links one resolution may follow.
constexpr int kMaxLinks = 40;

std::error_code os_error(int code) { return {code, std::generic_category()}; }
std::error_code last_os_error() { return os_error(errno); }

int openat2_call(int directory, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, directory, path, &how, sizeof how));
}

// Kernels before 5.6, and sandboxes that filter the call, answer ENOSYS or EPERM for any use.
bool kernel_has_openat2() {
  static const bool has = [] {
    const int fd = openat2_call(AT_FDCWD, "/", O_PATH | O_CLOEXEC, RESOLVE_NO_SYMLINKS);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return has;
}

bool is_link_at(int directory, const std::string& name) {
  struct stat metadata {};
  return ::fstatat(directory, name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(metadata.st_mode);
}

bool is_link(int fd) {
  struct stat metadata {};
  return ::fstat(fd, &metadata) == 0 && S_ISLNK(metadata.st_mode);
}

void prepend_components(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> split;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    if (!component.empty() && component != ".") split.emplace_back(component);
    start = end + 1;
  }
  pending.insert(pending.begin(), std::make_move_iterator(split.begin()),
                 std::make_move_iterator(split.end()));
}

// One resolution by hand: a stack of the directories passed through (the root below it), each
// component opened from the top one without following a link, and a link's text put in its
// place. The stack, not the disk's "..", says where ".." goes, so a directory moved away while it
// is on the stack never leads above the root.
class Walk {
 public:
  Walk(int root, std::string_view root_path, int max_links)
      : root_(root), root_path_(root_path), links_left_(max_links) {}

  base::Result<OpenedPath, std::error_code> run(std::deque<std::string> pending, int flags) {
    pending_ = std::move(pending);
    while (!pending_.empty()) {
      std::string name = std::move(pending_.front());
      pending_.pop_front();
      if (name == "..") {
        if (stack_.empty()) return tl::unexpected(os_error(EXDEV));
        stack_.pop_back();
        names_.pop_back();
      } else if (!pending_.empty()) {
        QM_TRY(enter(std::move(name)));
      } else {
        QM_TRY_ASSIGN(std::optional<OpenedPath> opened, open_last(std::move(name), flags));
        if (opened) return std::move(*opened);
      }
    }
    // The path ended in "..", or named the root: the directory on top is the target.
    const int fd = ::openat(top(), ".", flags | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(last_os_error());
    return OpenedPath{UniqueFd(fd), names_.empty() ? std::string() : names_.back()};
  }

 private:
  int top() const { return stack_.empty() ? root_ : stack_.back().get(); }

  base::Result<void, std::error_code> enter(std::string name) {
    const int fd = ::openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      stack_.emplace_back(fd);
      names_.push_back(std::move(name));
      return {};
    }
    // A link opened without following fails ENOTDIR (with O_DIRECTORY) or ELOOP.
    const int error = errno;
    if ((error != ENOTDIR && error != ELOOP) || !is_link_at(top(), name))
      return tl::unexpected(os_error(error));
    return follow(std::move(name));
  }

  // The open target, or none when the last component was a link now replaced by its text.
  base::Result<std::optional<OpenedPath>, std::error_code> open_last(std::string name, int flags) {
    UniqueFd fd(::openat(top(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0 && !((flags & O_PATH) != 0 && is_link(fd.get())))
      return std::optional<OpenedPath>(OpenedPath{std::move(fd), std::move(name)});
    if (fd.get() < 0) {
      const int error = errno;
      if ((error != ENOTDIR && error != ELOOP) || !is_link_at(top(), name))
        return tl::unexpected(os_error(error));
    }
    QM_TRY(follow(std::move(name)));
    return std::optional<OpenedPath>();
  }

  // The link `name` in the top directory replaced by the components of its text. A link that
  // turned back into something else before its text was read is looked at again.
  base::Result<void, std::error_code> follow(std::string name) {
    if (links_left_-- == 0) return tl::unexpected(os_error(ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(top(), name.c_str(), target.data(), target.size());
    if (length < 0 && errno == EINVAL) {
      pending_.push_front(std::move(name));
      return {};
    }
    if (length < 0) return tl::unexpected(last_os_error());
    if (static_cast<std::size_t>(length) >= target.size())
      return tl::unexpected(os_error(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(length));
    if (target.empty()) return tl::unexpected(os_error(ENOENT));
    if (target.front() == '/') {
      if (!path_within(target, root_path_)) return tl::unexpected(os_error(EXDEV));
      stack_.clear();
      names_.clear();
      target.erase(0, root_path_.size());
    }
    prepend_components(pending_, target);
    return {};
  }

  const int root_;
  const std::string_view root_path_;
  int links_left_;
  std::deque<std::string> pending_;
  std::vector<UniqueFd> stack_;
  std::vector<std::string> names_;
};

std::string joined_components(const PathComponents& components) {
  std::string path;
  for (const std::string& component : components) {
    if (!path.empty()) path.push_back('/');
    path.append(component);
  }
  return path.empty() ? std::string(".") : path;
}

// The kernel's answer where it is final: the path opened, or a failure the walk would meet too.
// None where only the walk can tell: the path left the root (or an absolute link named a place
// inside it), the last component is a link (its target's name is wanted), or the call is
// unavailable.
std::optional<base::Result<OpenedPath, std::error_code>> kernel_open(
    int root, const PathComponents& components, int flags) {
  if (!kernel_has_openat2()) return std::nullopt;
  const std::string path = joined_components(components);
  UniqueFd fd(openat2_call(root, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                           RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  if (fd.get() >= 0) {
    if ((flags & O_PATH) != 0 && is_link(fd.get())) return std::nullopt;
    return base::Result<OpenedPath, std::error_code>(
        OpenedPath{std::move(fd), components.empty() ? std::string() : components.back()});
  }
  const int error = errno;
  if (error == EXDEV || error == ELOOP || error == ENOTDIR || error == EAGAIN || error == ENOSYS ||
      error == EPERM)
    return std::nullopt;
  return base::Result<OpenedPath, std::error_code>(tl::unexpected(os_error(error)));
}

}  // namespace

std::optional<FileIdentity> identity_of(int fd) {
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) return std::nullopt;
  return FileIdentity{metadata.st_dev, metadata.st_ino};
}

WorkspaceResult<ProjectDirectory> ProjectDirectory::open(const ProjectRoot& project,
                                                         Resolver resolver) {
  UniqueFd slash(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (slash.get() < 0) return tl::unexpected(workspace_error_from_io(last_os_error()));
  std::deque<std::string> pending;
  prepend_components(pending, project.root);
  auto opened = Walk(slash.get(), "/", 0).run(std::move(pending), O_PATH | O_DIRECTORY);
  if (!opened) return tl::unexpected(workspace_error_from_io(opened.error()));
  return ProjectDirectory(std::move(opened->fd), project.root, resolver);
}

base::Result<OpenedPath, std::error_code> ProjectDirectory::open_components(
    const PathComponents& components, int flags) const {
  if (resolver_ == Resolver::kKernelFirst) {
    if (auto answered = kernel_open(root_.get(), components, flags)) return std::move(*answered);
  }
  return Walk(root_.get(), root_path_, kMaxLinks)
      .run(std::deque<std::string>(components.begin(), components.end()), flags);
}

base::Result<OpenedPath, std::error_code> ProjectDirectory::open_request_path(
    std::string_view relative, int flags) const {
  const auto components = request_path_components(relative);
  if (!components) return tl::unexpected(os_error(EXDEV));
  return open_components(*components, flags);
}

bool leaves_project(std::error_code error) noexcept {
  return error == std::errc::cross_device_link;
}

protocol::WorkspaceError confined_open_error(std::error_code error) {
  if (leaves_project(error)) return path_outside_project_error();
  return workspace_error_from_io(error);
}

}  // namespace quillmox::workspace
