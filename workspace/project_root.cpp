/*
 * Canonicalises a project path, requires a directory there and hashes the canonical text into an
 * id, so two spellings of one directory share an id.
 */
#include "workspace/project_root.hpp"

#include <sys/stat.h>

#include "base/utf8.hpp"
#include "workspace/canonical_path.hpp"
#include "workspace/sha256.hpp"

namespace quillmox::workspace {

inline constexpr std::string_view kRootNotDirectoryText = "project root is not a directory";

std::string project_id_of_path(std::string_view canonical_path) {
  return lower_hex(sha256(base::utf8_lossy(canonical_path)), 16);
}

WorkspaceResult<ProjectRoot> resolve_project_root(std::string_view project) {
  auto root = canonical_path(project);
  if (!root) return tl::unexpected(workspace_error_from_io(root.error()));
  struct stat metadata {};
  if (::stat(root->c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode)) {
    return tl::unexpected(invalid_request_error(kRootNotDirectoryText));
  }
  // Computed before the next line moves the string out; the other order could hash an emptied
  // path.
  std::string id = project_id_of_path(*root);
  return ProjectRoot{std::move(*root), std::move(id)};
}

}  // namespace quillmox::workspace
