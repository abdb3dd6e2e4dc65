#include "base/windows_path.hpp"

namespace quillmox::base {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> split_windows_path_list(std::string_view list) {
  std::vector<std::string> entries(1);
  bool in_quotes = false;
  for (char c : list) {
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ';' && !in_quotes) {
      entries.emplace_back();
    } else {
      entries.back().push_back(c);
    }
  }
  return entries;
}

std::string join_windows_path(std::string_view directory, std::string_view name) {
  const bool is_bare_drive = directory.size() == 2 && directory[1] == ':';
  std::string joined(directory);
  if (!directory.empty() && !is_separator(directory.back()) && !is_bare_drive) {
    joined.push_back('\\');
  }
  joined.append(name);
  return joined;
}

std::optional<std::size_t> windows_extension_dot(std::string_view path) {
  const auto last = path.find_last_of("\\/");
  const std::size_t start = last == std::string_view::npos ? 0 : last + 1;
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot <= start) return std::nullopt;
  if (path.substr(start) == "..") return std::nullopt;
  return dot;
}

bool is_windows_batch_file(std::string_view path) {
  const auto dot = windows_extension_dot(path);
  if (!dot) return false;
  const std::string_view extension = path.substr(*dot + 1);
  return equals_ignoring_ascii_case(extension, "bat") ||
         equals_ignoring_ascii_case(extension, "cmd");
}

}  // namespace quillmox::base
