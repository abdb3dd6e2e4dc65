#pragma once
// The project a workspace serves: its canonical directory and the id that names it on the wire.
// The desktop's panel and the relay child compute both by this one rule, since the app's requests
// are checked against the relay child's id.
#include <string>
#include <string_view>

#include "workspace/workspace_error.hpp"

namespace quillmox::workspace {

struct ProjectRoot {
  std::string root;        // the canonical directory, the bytes realpath returned
  std::string project_id;  // 32 lowercase hex digits
  friend bool operator==(const ProjectRoot&, const ProjectRoot&) = default;
};

// The first 16 bytes of the SHA-256 of the path's text (invalid UTF-8 replaced by U+FFFD) as 32
// lowercase hex digits.
std::string project_id_of_path(std::string_view canonical_path);

// `project` canonicalised (failures through workspace_error_from_io), then required to be a
// directory after links are followed (invalid_request "project root is not a directory"), with
// its id. Blocking.
WorkspaceResult<ProjectRoot> resolve_project_root(std::string_view project);

}  // namespace quillmox::workspace
