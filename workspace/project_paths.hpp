#pragma once
// The rules that keep every path the app names inside the project, and the wire form of paths.
// Paths are byte strings: every file-system call takes the raw bytes, and only the text sent on the
// wire is made lossy UTF-8.
//
// Request paths are relative texts. Both "/" and "\" separate their components, so src\lib is
// src/lib; a NUL, a leading separator, a ".." component or a first component that starts with a
// drive ("C:") refuses the path before the disk is touched. A Linux name containing "\" therefore
// cannot be named by a request; listings show such a name with "/" anyway.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "workspace/canonical_path.hpp"
#include "workspace/project_root.hpp"
#include "workspace/workspace_error.hpp"

namespace quillmox::workspace {

// Whether `path` is `root` or lies below it, component by component, for canonical paths:
// /p/proj/x is inside /p/proj; /p/proj2 and /p/pro are not.
bool path_within(std::string_view path, std::string_view root) noexcept;

// `base` and `name` joined with one "/".
std::string join_path(std::string_view base, std::string_view name);

// The lexical test of a request path and its join onto the project root; reads nothing on disk.
// Every refusal is path_outside_project.
WorkspaceResult<std::string> join_project_relative_path(const ProjectRoot& project,
                                                        std::string_view relative);

// The raw names of a path below the project root, first to last.
using PathComponents = std::vector<std::string>;

// The components of a request path ("/" and "\" both separate; empty and "." components
// dropped); none when the lexical rules above refuse it.
std::optional<PathComponents> request_path_components(std::string_view relative);

// The canonical path of a request path, inside the project. It is canonicalised twice, each result
// tested against the root, and the two must agree, so a link swapped in between is refused.
// Blocking.
WorkspaceResult<std::string> resolve_project_path(const ProjectRoot& project,
                                                  std::string_view relative);

using Canonicalizer = std::function<base::Result<std::string, std::error_code>(std::string_view)>;
// The same with the canonicalisation supplied (tests change the disk between the two calls).
WorkspaceResult<std::string> resolve_project_path_with(const ProjectRoot& project,
                                                       std::string_view relative,
                                                       const Canonicalizer& canonicalize);

// Starting git failed: git_not_installed "git is not installed" (not retryable) when the program
// was not found, anything else through workspace_error_from_io.
protocol::WorkspaceError map_git_spawn_error(std::error_code error);
protocol::WorkspaceError map_git_spawn_error(const base::Error& error);

// A request path with every "\" turned into "/", bytes otherwise kept: the one text that is both
// checked and given to git, which reads "\" as part of a name.
std::string slash_separated_path(std::string_view path);

// A path as wire text: lossy UTF-8 with every "\" turned into "/"; nothing else changes.
std::string slash_path_text(std::string_view path);

}  // namespace quillmox::workspace
