/*
 * Checks normalize_archive_path against a table where nullopt marks a refused name and a string
 * the cleaned path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "workspace/preview/archive_path.hpp"

namespace quillmox::workspace::preview {
namespace {

TEST(NormalizeArchivePath, Table) {
  // A drive letter is refused even without a separator, but "1:x" passes. Leading "./" steps and
  // the slashes after them go, while one in the middle stays; ".." counts only as a whole
  // component.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"../evil.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"C:\\x.txt", std::nullopt},
      {"c:x", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"a/b/..", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"dir\\file.txt", "dir/file.txt"},
      {"./src/a.rs", "src/a.rs"},
      {"././a", "a"},
      {"./", ""},
      {".//etc/passwd", "etc/passwd"},
      {".\\\\x", "x"},
      {".//", ""},
      {"docs/", "docs/"},
      {"a/./b", "a/./b"},
      {"..a/b..", "..a/b.."},
      {"1:x", "1:x"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(normalize_archive_path(name), expected) << name;
}

}  // namespace
}  // namespace quillmox::workspace::preview
