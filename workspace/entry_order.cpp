#include "workspace/entry_order.hpp"

#include <algorithm>
#include <tuple>

#include "base/lower_case.hpp"
#include "base/utf8.hpp"

namespace quillmox::workspace {

namespace {

// Comparable keys; `position` (the collected order) last, so a partial sort of the head gives the
// same head as a stable sort of the whole.
struct DirectoryKey {
  bool is_file;
  std::string lowered;
  const std::string* name;
  std::size_t position;
  auto tie() const { return std::tie(is_file, lowered, *name, position); }
  bool operator<(const DirectoryKey& other) const { return tie() < other.tie(); }
};

struct PathKey {
  const std::string* lowered;
  const std::string* path;
  std::size_t position;
  auto tie() const { return std::tie(*lowered, *path, position); }
  bool operator<(const PathKey& other) const { return tie() < other.tie(); }
};

DirectoryKey directory_key(const DirectoryEntry& entry, std::size_t position) {
  return DirectoryKey{!entry.is_directory, base::lower_case(entry.name), &entry.name, position};
}

// Sorts the keys' head and moves the elements they name into that order.
template <class Key, class Element>
void keep_sorted_head(std::vector<Key>& keys, std::vector<Element>& elements, std::size_t keep) {
  keep = std::min(keep, keys.size());
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keep), keys.end());
  std::vector<Element> head;
  head.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) head.push_back(std::move(elements[keys[i].position]));
  elements = std::move(head);
}

}  // namespace

// std::string compares char as unsigned bytes through char_traits<char>::compare (memcmp), so
// these are byte orders with the shorter prefix first.
bool compare_directory_entries(const DirectoryEntry& a, const DirectoryEntry& b) {
  return directory_key(a, 0) < directory_key(b, 0);
}

bool compare_search_paths(std::string_view a, std::string_view b) {
  const std::string lowered_a = base::lower_case(a), lowered_b = base::lower_case(b);
  return std::tie(lowered_a, a) < std::tie(lowered_b, b);
}

std::string walk_entry_name_key(std::string_view raw_name) {
  return base::lower_case(base::utf8_lossy(raw_name));
}

bool compare_walk_entry_names(std::string_view raw_a, std::string_view raw_b) {
  return walk_entry_name_key(raw_a) < walk_entry_name_key(raw_b);
}

void sort_directory_entries(std::vector<DirectoryEntry>& entries, std::size_t keep) {
  std::vector<DirectoryKey> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back(directory_key(entries[i], i));
  keep_sorted_head(keys, entries, keep);
}

void sort_search_hits(std::vector<SearchHit>& hits, std::size_t keep) {
  std::vector<PathKey> keys;
  keys.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    keys.push_back(PathKey{&hits[i].lowered_path, &hits[i].entry.path, i});
  }
  keep_sorted_head(keys, hits, keep);
}

WalkEntry make_walk_entry(std::string raw_name, unsigned char type) {
  std::string key = walk_entry_name_key(raw_name);
  return WalkEntry{std::move(raw_name), std::move(key), type};
}

void sort_walk_entries(std::vector<WalkEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WalkEntry& a, const WalkEntry& b) { return a.key < b.key; });
}

}  // namespace quillmox::workspace
