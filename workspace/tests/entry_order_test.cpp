// The listing, search and walk orders, checked against python3's str.lower() on UTF-8 bytes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/lower_case.hpp"
#include "base/tests/python_reference.hpp"
#include "workspace/entry_order.hpp"

namespace quillmox::workspace {
namespace {

using protocol::DirectoryEntry;

// Pairs whose order the table fixes; Python decides which comes first.
const std::vector<std::pair<std::string, std::string>> kPairs = {
    {"A", "B"},
    {"B", "a.txt"},
    {"a.txt", "b.txt"},
    {"alpha", "Zeta"},
    {"File", "file"},
    {"file10", "file2"},
    {"\xC4\xB0x", "iy"},  // İx lowers to i + U+0307 + x, after iy
    {"\xC4\xB0", "i"},    // İ against its own first letter
    {"stra\xC3\x9F"
     "e",
     "strasse"},                 // ß stays one character
    {"A\xCE\xA3", "a\xCF\x83"},  // AΣ (final ς) against aσ
    {"\xCE\xA3"
     "a",
     "\xCF\x83"
     "b"},  // Σa (not final) against σb
    {"lib/util.rs", "src/Main.rs"},
    {"README", "readme"},
    {"a", "a.b"},
    {"\xEF\xBF\xBD", "\xF0\x9F\x98\x80"},  // U+FFFD against an emoji: code-point order
};

// 1 when `a` sorts before `b` by (lower-cased UTF-8, exact UTF-8), 0 otherwise; one line a pair.
std::string python_search_order() {
  std::string input;
  for (const auto& [a, b] : kPairs) input += a + '\t' + b + '\n';
  const std::string script =
      "import sys\n"
      "key=lambda s:(s.lower().encode(),s.encode())\n"
      "for line in open(sys.argv[1],encoding='utf-8').read().split('\\n')[:-1]:\n"
      "  a,b=line.split('\\t')\n"
      "  sys.stdout.write(('1' if key(a)<key(b) else '0')+('1' if key(b)<key(a) else '0')+"
      "('1' if a.lower().encode()<b.lower().encode() else '0')+"
      "('1' if a.lower()==b.lower() else '0')+'\\n')\n";
  return testing_support::run_python(script, input);
}

TEST(EntryOrder, MatchesPython) {
  std::string ours;
  for (const auto& [a, b] : kPairs) {
    const DirectoryEntry file_a{a, a, false, 0, {}}, file_b{b, b, false, 0, {}};
    // Files among themselves order as paths do.
    ASSERT_EQ(compare_directory_entries(file_a, file_b), compare_search_paths(a, b)) << a;
    ours += compare_search_paths(a, b) ? '1' : '0';
    ours += compare_search_paths(b, a) ? '1' : '0';
    ours += compare_walk_entry_names(a, b) ? '1' : '0';
    ours += !compare_walk_entry_names(a, b) && !compare_walk_entry_names(b, a) ? '1' : '0';
    ours += '\n';
  }
  EXPECT_EQ(ours, python_search_order());
}

TEST(EntryOrder, DirectoriesFirst) {
  std::vector<DirectoryEntry> entries = {
      {"b.txt", "", false, 0, {}}, {"B", "", true, 0, {}},    {"a.txt", "", false, 0, {}},
      {"A", "", true, 0, {}},      {"zeta", "", true, 0, {}}, {"Alpha.txt", "", false, 0, {}}};
  sort_directory_entries(entries, 100);
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "zeta", "a.txt", "Alpha.txt", "b.txt"}));
  sort_directory_entries(entries, 2);
  EXPECT_EQ(entries.size(), 2u);
}

TEST(EntryOrder, WalkKeepsTheReadOrderOfCaseEqualNames) {
  std::vector<WalkEntry> children;
  for (const char* name : {"notes", "b", "Notes", "NOTES", "a"})
    children.push_back(make_walk_entry(name));
  sort_walk_entries(children);
  std::vector<std::string> names;
  for (const WalkEntry& child : children) names.push_back(child.raw_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "notes", "Notes", "NOTES"}));
  EXPECT_EQ(walk_entry_name_key("X\xFF"), "x\xEF\xBF\xBD");
}

TEST(EntryOrder, SearchHitsTieBreakOnExactPaths) {
  std::vector<SearchHit> hits;
  for (const char* path : {"src/main.rs", "lib/util.rs", "SRC/Main.rs", "src/Main.rs"}) {
    hits.push_back(SearchHit{base::lower_case(path), DirectoryEntry{"", path, false, 0, {}}});
  }
  sort_search_hits(hits, 3);
  std::vector<std::string> paths;
  for (const SearchHit& hit : hits) paths.push_back(hit.entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"lib/util.rs", "SRC/Main.rs", "src/Main.rs"}));
}

}  // namespace
}  // namespace quillmox::workspace
