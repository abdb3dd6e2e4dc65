/*
 * Checks request paths by their text and turns them into either a list of components or an
 * absolute path below the project root. is_plain_relative is the gate that both forms pass first,
 * so a refused text never reaches the canonicaliser. resolve_project_path then goes on from the
 * joined text to a canonical path that it tests against the root. The remaining functions turn
 * failures to start git into workspace errors and give paths their forward-slash form.
 */
#include "workspace/project_paths.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace quillmox::workspace {

using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;

inline constexpr std::string_view kGitNotInstalledText = "git is not installed";

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A drive prefix such as "C:" at the start of the first component.
bool starts_with_drive(std::string_view component) {
  return component.size() >= 2 && is_ascii_letter(component[0]) && component[1] == ':';
}

// No NUL, not rooted, no drive, no ".." component.
bool is_plain_relative(std::string_view relative) {
  // A C file-system call stops reading at a NUL, so a name holding one would be opened as
  // something shorter than the text checked here.
  if (relative.find('\0') != std::string_view::npos) return false;
  if (!relative.empty() && is_separator(relative.front())) return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = start;
    while (end < relative.size() && !is_separator(relative[end])) ++end;
    const std::string_view component = relative.substr(start, end - start);
    // Whole components are compared, so src\..\x is refused at its second component while a name
    // such as a..b passes.
    if (component == "..") return false;
    // Only the first component can carry a drive: C:x is refused, src/C: is an ordinary name.
    if (first && starts_with_drive(component)) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool path_within(std::string_view path, std::string_view root) noexcept {
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  // The size test above guarantees that path[root.size()] exists. For root /p/proj and path
  // /p/proj2 that byte is "2", so the answer is no. A root of "/" already ends in the separator,
  // and the next byte of /etc is "e", hence the first test.
  return root.ends_with('/') || path[root.size()] == '/';
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string joined(base);
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(name);
  return joined;
}

WorkspaceResult<std::string> join_project_relative_path(const ProjectRoot& project,
                                                        std::string_view relative) {
  if (!is_plain_relative(relative)) return tl::unexpected(path_outside_project_error());
  if (relative.empty()) return project.root;
  std::string joined = join_path(project.root, relative);
  // Starts after the root, because a "\" in the root's own bytes is part of a real Linux name and
  // must stay.
  for (std::size_t i = project.root.size(); i < joined.size(); ++i) {
    if (joined[i] == '\\') joined[i] = '/';
  }
  return joined;
}

std::optional<PathComponents> request_path_components(std::string_view relative) {
  if (!is_plain_relative(relative)) return std::nullopt;
  PathComponents components;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = start;
    while (end < relative.size() && !is_separator(relative[end])) ++end;
    const std::string_view component = relative.substr(start, end - start);
    // src//./lib gives src and lib. An empty text or "." gives an empty list, which stands for the
    // root itself and differs from the nullopt of a refusal.
    if (!component.empty() && component != ".") components.emplace_back(component);
    start = end + 1;
  }
  return components;
}

WorkspaceResult<std::string> resolve_project_path(const ProjectRoot& project,
                                                  std::string_view relative) {
  return resolve_project_path_with(project, relative, canonical_path);
}

WorkspaceResult<std::string> resolve_project_path_with(const ProjectRoot& project,
                                                       std::string_view relative,
                                                       const Canonicalizer& canonicalize) {
  QM_TRY_ASSIGN(const std::string joined, join_project_relative_path(project, relative));
  auto first = canonicalize(joined);
  if (!first) return tl::unexpected(workspace_error_from_io(first.error()));
  if (!path_within(*first, project.root)) return tl::unexpected(path_outside_project_error());
  auto second = canonicalize(joined);
  if (!second) return tl::unexpected(workspace_error_from_io(second.error()));
  if (*second != *first || !path_within(*second, project.root)) {
    return tl::unexpected(path_outside_project_error());
  }
  return std::move(*second);
}

WorkspaceError map_git_spawn_error(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) {
    return workspace_error(WorkspaceErrorCode::kGitNotInstalled, kGitNotInstalledText, false);
  }
  return workspace_error_from_io(error);
}

WorkspaceError map_git_spawn_error(const base::Error& error) {
  return map_git_spawn_error(first_os_error(error));
}

std::string slash_separated_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string slash_path_text(std::string_view path) {
  // Replacing single bytes is sound in UTF-8, where the byte of "\" never occurs inside a
  // multi-byte sequence.
  return slash_separated_path(base::utf8_lossy(path));
}

}  // namespace quillmox::workspace
