#pragma once
// The project opened as a directory descriptor, and every path below it opened from that
// descriptor, never by name: a directory swapped for a link between a check and a read cannot
// lead a read outside the project, because nothing is checked by name and then opened again.
//
// A path is opened beneath the root one component at a time, by the kernel (openat2 with
// RESOLVE_BENEATH) where it can, else by a walk of openat(O_NOFOLLOW) per component. A link inside
// the project is followed as canonicalisation would follow it, as long as every step of its
// resolution stays inside: a relative target is read from the link's directory, an absolute one
// must name the project root or lie below it, and a ".." above the root refuses the path. Such a
// refusal is EXDEV, which callers report as path_outside_project.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "platform/detail/unique_fd.hpp"
#include "workspace/project_paths.hpp"
#include "workspace/project_root.hpp"
#include "workspace/workspace_error.hpp"

namespace quillmox::workspace {

// What a path resolved to: its descriptor and the name of its last component after links were
// followed (a link is known by its target's name; empty for the root itself).
struct OpenedPath {
  platform::detail::UniqueFd fd;
  std::string final_name;
};

// The same inode: a directory visited twice, or a file opened twice.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> identity_of(int fd);

class ProjectDirectory {
 public:
  // How paths are resolved: the kernel first with the walk where it cannot decide, or the walk
  // alone (tests, and kernels without openat2).
  enum class Resolver { kKernelFirst, kWalkOnly };

  // The canonical root opened with no link allowed anywhere on its path, so the project is the
  // directory at that path now. Failures through workspace_error_from_io.
  static WorkspaceResult<ProjectDirectory> open(const ProjectRoot& project,
                                                Resolver resolver = Resolver::kKernelFirst);

  // `components` opened beneath the root with `flags` (O_CLOEXEC added; O_NOFOLLOW has no
  // meaning here: links are followed by the rule above). A path that leaves the project fails
  // with EXDEV, a chain of more than 40 links with ELOOP, anything else as openat(2) fails.
  base::Result<OpenedPath, std::error_code> open_components(const PathComponents& components,
                                                            int flags) const;
  // A request path: refused by its text (EXDEV) before the disk is touched, else as above.
  base::Result<OpenedPath, std::error_code> open_request_path(std::string_view relative,
                                                              int flags) const;

  int descriptor() const noexcept { return root_.get(); }
  const std::string& root_path() const noexcept { return root_path_; }

 private:
  ProjectDirectory(platform::detail::UniqueFd root, std::string root_path, Resolver resolver)
      : root_(std::move(root)), root_path_(std::move(root_path)), resolver_(resolver) {}

  platform::detail::UniqueFd root_;
  std::string root_path_;
  Resolver resolver_;
};

// Whether an open failed because the path leaves the project.
bool leaves_project(std::error_code error) noexcept;
// path_outside_project for a path that leaves the project, workspace_error_from_io otherwise.
protocol::WorkspaceError confined_open_error(std::error_code error);

}  // namespace quillmox::workspace
