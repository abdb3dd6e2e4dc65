/*
 * Turns a path into a language id without touching the disk. The last component is cut out and
 * looked up as a whole, then the part after its last dot is tried, and plain text is the fallback.
 * Both lookups lower-case the text first and compare it exactly with the table keys. The ids
 * returned are views of string literals, so they stay valid after the path is gone.
 */
#include "workspace/text_language.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"

namespace quillmox::workspace {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kPlainText = "plain_text";

// Keys must be lower case or they can never match. The size has to follow the rows: too many do
// not compile, while too few leave a pair with an empty key, equal to the name taken from "" or
// "..".
constexpr std::array<Row, 14> kWholeNames = {{
    {".env", "config"},
    {"podfile", "ruby"},
    {"gemfile", "ruby"},
    {"rakefile", "ruby"},
    {"makefile", "makefile"},
    {"gnumakefile", "makefile"},
    {"procfile", "shell"},
    {"dockerfile", "dockerfile"},
    {"containerfile", "dockerfile"},
    {".gitignore", "config"},
    {".editorconfig", "config"},
    {".dockerignore", "config"},
    {"jenkinsfile", "groovy"},
    {"cmakelists.txt", "cmake"},
}};

// Keys carry no dot, because the text looked up begins after the last one: "tar.gz" could never
// match.
constexpr std::array<Row, 68> kExtensions = {{
    {"rs", "rust"},
    {"kt", "kotlin"},
    {"kts", "kotlin"},
    {"js", "javascript"},
    {"jsx", "javascript"},
    {"mjs", "javascript"},
    {"cjs", "javascript"},
    {"ts", "typescript"},
    {"tsx", "typescript"},
    {"md", "markdown"},
    {"markdown", "markdown"},
    {"sh", "shell"},
    {"zsh", "shell"},
    {"bash", "shell"},
    {"py", "python"},
    {"go", "go"},
    {"c", "c"},
    {"h", "c"},
    {"cc", "cpp"},
    {"cpp", "cpp"},
    {"hpp", "cpp"},
    {"cs", "csharp"},
    {"rb", "ruby"},
    {"m", "objective-c"},
    {"mm", "objective-c"},
    {"tf", "hcl"},
    {"hcl", "hcl"},
    {"tfvars", "hcl"},
    {"nix", "nix"},
    {"json", "json"},
    {"jsonc", "json"},
    {"json5", "json"},
    {"jsonl", "json"},
    {"ndjson", "json"},
    {"map", "json"},
    {"yaml", "yaml"},
    {"yml", "yaml"},
    {"toml", "toml"},
    {"css", "css"},
    {"scss", "css"},
    {"less", "css"},
    {"html", "html"},
    {"htm", "html"},
    {"csv", "csv"},
    {"tsv", "csv"},
    {"svg", "svg"},
    {"xml", "xml"},
    {"php", "php"},
    {"sql", "sql"},
    {"gql", "graphql"},
    {"graphql", "graphql"},
    {"lua", "lua"},
    {"vue", "vue"},
    {"svelte", "svelte"},
    {"java", "java"},
    {"dart", "dart"},
    {"scala", "scala"},
    {"swift", "swift"},
    {"gradle", "groovy"},
    {"groovy", "groovy"},
    {"proto", "protobuf"},
    {"diff", "diff"},
    {"patch", "diff"},
    {"ini", "config"},
    {"env", "config"},
    {"conf", "config"},
    {"plist", "config"},
    {"properties", "config"},
}};

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Works on bytes and ignores the locale, so the bytes of non-ASCII letters pass unchanged. For
    // "R": 82 - 65 + 97 = 114, which is "r".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

template <std::size_t N>
std::optional<std::string_view> look_up(const std::array<Row, N>& table, std::string_view key) {
  // A linear scan in which the first matching row wins, so a duplicate key further down would have
  // no effect.
  const auto row = std::find_if(table.begin(), table.end(),
                                [&](const Row& candidate) { return candidate.first == key; });
  if (row == table.end()) return std::nullopt;
  // The view refers to the table, not to `key`, which callers pass from a temporary string.
  return row->second;
}

// The last component; none for a path ending in "..".
std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, so "dir/lib.c/" gives "lib.c". A lone "/" is kept by the
  // loop and gives an empty name.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == ".." ? std::string_view() : name;
}

}  // namespace

std::string_view detect_text_language(std::string_view path) {
  const std::string_view name = file_name(path);
  if (base::is_valid_utf8(name)) {
    // Has to come before the dot rules: ".env" would stop there as having no extension, and
    // "cmakelists.txt" would be looked up as "txt".
    if (auto id = look_up(kWholeNames, ascii_lower(name))) return *id;
  }
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension, so ".bashrc" ends here.
  if (dot == std::string_view::npos || dot == 0) return kPlainText;
  // For "notes." the dot is the last character, and the result is an empty view, turned away on
  // the next line.
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || !base::is_valid_utf8(extension)) return kPlainText;
  // "MAIN.RS" arrives as "RS", is looked up as "rs" and gives rust.
  return look_up(kExtensions, ascii_lower(extension)).value_or(kPlainText);
}

}  // namespace quillmox::workspace
