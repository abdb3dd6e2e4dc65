#pragma once
// The fixed orders of listings and search results. Names compare by their full Unicode lower-case
// form (base::lower_case) byte by byte on UTF-8, which is code-point order, with the exact bytes as
// the tie-break where one is given. The sorts compute each element's key once, not per comparison.
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace/records.hpp"

namespace quillmox::workspace {

using protocol::DirectoryEntry;

// Directories first, then the lower-cased names, then the names as they are.
bool compare_directory_entries(const DirectoryEntry& a, const DirectoryEntry& b);
// The lower-cased paths, then the paths as they are.
bool compare_search_paths(std::string_view a, std::string_view b);

// The key a directory's children are walked by: the lossy UTF-8 name, lower-cased.
std::string walk_entry_name_key(std::string_view raw_name);
// By walk_entry_name_key alone: names equal after lower-casing compare equal.
bool compare_walk_entry_names(std::string_view raw_a, std::string_view raw_b);

// The first `keep` entries of what a stable sort by compare_directory_entries gives; the rest are
// dropped.
void sort_directory_entries(std::vector<DirectoryEntry>& entries, std::size_t keep);

// A search result with its lower-cased path, which the search has already made for matching.
struct SearchHit {
  std::string lowered_path;
  DirectoryEntry entry;
};
// The first `keep` hits of a stable sort by compare_search_paths.
void sort_search_hits(std::vector<SearchHit>& hits, std::size_t keep);

// A child of a directory being walked, with its walk_entry_name_key.
struct WalkEntry {
  std::string raw_name;
  std::string key;
  unsigned char type = 0;  // what the directory read said of it, carried through the sort
};
WalkEntry make_walk_entry(std::string raw_name, unsigned char type = 0);
// A stable sort by compare_walk_entry_names.
void sort_walk_entries(std::vector<WalkEntry>& entries);

}  // namespace quillmox::workspace
