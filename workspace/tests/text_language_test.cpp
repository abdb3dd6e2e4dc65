/*
 * Checks language detection from two sides. Hand-picked paths cover the edges, such as letter
 * case, several dots, trailing slashes and bytes that are not UTF-8. Then an independent copy of
 * both lookup tables, turned round to run from id to keys, is tried key by key, and the totals are
 * compared with fixed numbers. A change to a table therefore has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "workspace/text_language.hpp"

namespace quillmox::workspace {
namespace {

TEST(TextLanguage, NamedCases) {
  // Only the last extension counts, so "app.js.map" is json and "Dockerfile.dev" is plain text,
  // "dev" being no key. ".bashrc" has its only dot at the front and so no extension, while ".env"
  // is found as a whole name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"README", "plain_text"},
      {".bashrc", "plain_text"},
      {".env", "config"},
      {"/p/src/MAIN.RS", "rust"},
      {"web/Index.TSX", "typescript"},
      {"archive.tar.gz", "plain_text"},
      {"notes.", "plain_text"},
      {"app.js.map", "json"},
      {"GNUmakefile", "makefile"},
      {"Jenkinsfile", "groovy"},
      {"Procfile", "shell"},
      {"Dockerfile", "dockerfile"},
      {"Dockerfile.dev", "plain_text"},
      {".env.local", "plain_text"},
      {"Makefile.am", "plain_text"},
      {"CMakeLists.txt", "cmake"},
      {"D\xC3\x96"
       "CKERFILE",
       "plain_text"},  // non-ASCII letters never match a key
      {"\xC3\xA9t\xC3\xA9.PY", "python"},
      {"bad\xFF.rs", "rust"},    // the name table is skipped, the extension still counts
      {"x.\xFF", "plain_text"},  // an extension that is not UTF-8
      {"", "plain_text"},
      {"src/..", "plain_text"},
      {"..", "plain_text"},
      {"dir/lib.c/", "c"},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(detect_text_language(path), id) << path;
}

// Every key written out again, grouped by id, so a typo in either table shows.
TEST(TextLanguage, EveryKeyOfBothTables) {
  const std::map<std::string, std::vector<std::string>> names = {
      {"config", {".env", ".gitignore", ".editorconfig", ".dockerignore"}},
      {"ruby", {"podfile", "gemfile", "rakefile"}},
      {"makefile", {"makefile", "gnumakefile"}},
      {"shell", {"procfile"}},
      {"dockerfile", {"dockerfile", "containerfile"}},
      {"groovy", {"jenkinsfile"}},
      {"cmake", {"cmakelists.txt"}},
  };
  const std::map<std::string, std::vector<std::string>> extensions = {
      {"rust", {"rs"}},
      {"kotlin", {"kt", "kts"}},
      {"javascript", {"js", "jsx", "mjs", "cjs"}},
      {"typescript", {"ts", "tsx"}},
      {"markdown", {"md", "markdown"}},
      {"shell", {"sh", "zsh", "bash"}},
      {"python", {"py"}},
      {"go", {"go"}},
      {"c", {"c", "h"}},
      {"cpp", {"cc", "cpp", "hpp"}},
      {"csharp", {"cs"}},
      {"ruby", {"rb"}},
      {"objective-c", {"m", "mm"}},
      {"hcl", {"tf", "hcl", "tfvars"}},
      {"nix", {"nix"}},
      {"json", {"json", "jsonc", "json5", "jsonl", "ndjson", "map"}},
      {"yaml", {"yaml", "yml"}},
      {"toml", {"toml"}},
      {"css", {"css", "scss", "less"}},
      {"html", {"html", "htm"}},
      {"csv", {"csv", "tsv"}},
      {"svg", {"svg"}},
      {"xml", {"xml"}},
      {"php", {"php"}},
      {"sql", {"sql"}},
      {"graphql", {"gql", "graphql"}},
      {"lua", {"lua"}},
      {"vue", {"vue"}},
      {"svelte", {"svelte"}},
      {"java", {"java"}},
      {"dart", {"dart"}},
      {"scala", {"scala"}},
      {"swift", {"swift"}},
      {"groovy", {"gradle", "groovy"}},
      {"protobuf", {"proto"}},
      {"diff", {"diff", "patch"}},
      {"config", {"ini", "env", "conf", "plist", "properties"}},
  };
  std::size_t name_count = 0, extension_count = 0;
  for (const auto& [id, keys] : names) {
    for (const std::string& key : keys) {
      // The directory in front must not matter: only the last component is compared.
      EXPECT_EQ(detect_text_language("dir/" + key), id) << key;
      std::string upper = key;
      // The cast to unsigned char is needed because `toupper` is undefined for negative values
      // other than EOF.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(detect_text_language(upper), id) << upper;
      ++name_count;
    }
  }
  std::set<std::string> ids;
  for (const auto& [id, keys] : extensions) {
    ids.insert(id);
    for (const std::string& key : keys) {
      EXPECT_EQ(detect_text_language("file." + key), id) << key;
      // A second dot with an unknown part before the key shows that the search starts at the last
      // dot.
      EXPECT_EQ(detect_text_language("x.Y." + key), id) << key;
      ++extension_count;
    }
  }
  // Ids found only by whole name are makefile, dockerfile and cmake; the others are in the set
  // already.
  for (const auto& [id, keys] : names) ids.insert(id);
  ids.insert("plain_text");
  // The totals equal the row counts of the two tables, so a new row must raise the number here
  // too.
  EXPECT_EQ(name_count, 14u);
  EXPECT_EQ(extension_count, 68u);
  // 37 ids from extensions, 3 more from whole names, and plain_text.
  EXPECT_EQ(ids.size(), 41u);
  // "rss" and "jsonx" start with keys and "r" starts one, so a match by prefix would show. "txt"
  // is no key although "cmakelists.txt" is a whole name.
  for (const char* other : {"txt", "log", "lock", "rss", "jsonx", "r"}) {
    EXPECT_EQ(detect_text_language(std::string("file.") + other), "plain_text") << other;
  }
}

}  // namespace
}  // namespace quillmox::workspace
