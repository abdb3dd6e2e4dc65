#include "workspace/preview/archive_path.hpp"

namespace quillmox::workspace::preview {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> normalize_archive_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string path(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) return std::nullopt;
  if (path.starts_with('/') || has_parent_component(path)) return std::nullopt;
  std::string_view rest = path;
  // A "." component and the separators after it go: ".//etc/passwd" is etc/passwd, never the
  // absolute path that removing "./" alone would leave.
  while (rest.starts_with("./")) {
    rest.remove_prefix(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  return std::string(rest);
}

}  // namespace quillmox::workspace::preview
