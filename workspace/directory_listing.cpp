#include "workspace/directory_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/lower_case.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "workspace/directory_reader.hpp"
#include "workspace/entry_order.hpp"
#include "workspace/project_paths.hpp"

namespace quillmox::workspace {

using protocol::DirectoryPage;
using protocol::FileSearchPage;

inline constexpr std::string_view kNotDirectoryText = "path is not a directory";
inline constexpr std::string_view kEmptyQueryText = "search query is empty";

namespace {

std::size_t clamp_page(std::uint16_t limit, const ListingLimits& limits) {
  return std::clamp<std::size_t>(limit, 1, std::max<std::size_t>(limits.page_size, 1));
}

bool is_directory(const std::string& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

DirectoryEntry entry_record(std::string name, std::string path, const EntryFacts& facts) {
  return DirectoryEntry{std::move(name), std::move(path), facts.is_directory, facts.size,
                        facts.modified_unix_seconds};
}

bool is_left_out(const EntryFacts& facts, std::string_view name) {
  return facts.is_directory && is_skipped_directory_name(name);
}

// The request path and a name as the entry's wire path: a separator only where the request path
// does not end in one.
std::string listed_entry_path(std::string_view request_path, std::string_view name) {
  std::string path(request_path);
  if (!path.empty() && !path.ends_with('/') && !path.ends_with('\\')) path.push_back('/');
  path.append(name);
  return slash_path_text(path);
}

WorkspaceResult<std::vector<DirectoryEntry>> read_listed_entries(const ProjectRoot& project,
                                                                 const std::string& directory) {
  auto reader = DirectoryReader::open(directory);
  if (!reader) return tl::unexpected(workspace_error_from_io(reader.error()));
  std::vector<DirectoryEntry> entries;
  for (;;) {
    auto item = reader->next();
    if (!item) return tl::unexpected(workspace_error_from_io(item.error()));
    if (!*item) return entries;
    const std::string_view raw_name = (*item)->name;
    auto facts = inspect_entry(*reader, directory, directory, raw_name, project.root);
    if (!facts) return tl::unexpected(workspace_error_from_io(facts.error()));
    if (!*facts) continue;
    std::string name = base::utf8_lossy(raw_name);
    if (is_left_out(**facts, name)) continue;
    entries.push_back(entry_record(std::move(name), std::string(), **facts));
  }
}

DirectoryPage page_of(std::vector<DirectoryEntry> kept, std::string_view request_path,
                      std::size_t offset, std::size_t page_size) {
  const std::size_t count = kept.size();
  const std::size_t start = std::min(offset, count);
  const std::size_t end = std::min(start + page_size, count);
  DirectoryPage page;
  page.path = std::string(request_path);
  page.has_more = start + page_size < count;
  if (page.has_more) page.next_offset = static_cast<std::uint16_t>(end);
  for (std::size_t i = start; i < end; ++i) {
    kept[i].path = listed_entry_path(request_path, kept[i].name);
    page.entries.push_back(std::move(kept[i]));
  }
  return page;
}

// A directory waiting on the search's stack.
struct PendingDirectory {
  std::string path;       // as reached: the root, or a parent's path joined with the raw name
  std::string canonical;  // known when it was examined as an entry; empty for the root
  std::string relative;   // "/"-separated wire path, empty for the root
  std::string lowered;    // `relative` lower-cased
};

class ProjectSearch {
 public:
  ProjectSearch(const ProjectRoot& project, std::string query, std::size_t examined_limit)
      : project_(project), query_(std::move(query)), examined_limit_(examined_limit) {}

  // Walks the whole tree or up to the examined bound; the hits found so far stay on failure too,
  // but the caller drops them.
  WorkspaceResult<void> walk() {
    std::vector<PendingDirectory> stack{PendingDirectory{project_.root, {}, {}, {}}};
    while (!stack.empty() && !stopped_) {
      PendingDirectory directory = std::move(stack.back());
      stack.pop_back();
      QM_TRY(visit(std::move(directory), stack));
    }
    return {};
  }

  bool stopped() const { return stopped_; }
  std::vector<SearchHit>& hits() { return hits_; }

 private:
  // The set keeps cycles through links from looping and visits a directory reached by two routes
  // once.
  bool enter(PendingDirectory& directory) {
    if (directory.canonical.empty()) {
      auto canonical = canonical_path(directory.path);
      if (!canonical || !path_within(*canonical, project_.root)) return false;
      directory.canonical = std::move(*canonical);
    }
    return visited_.insert(directory.canonical).second;
  }

  WorkspaceResult<void> visit(PendingDirectory directory, std::vector<PendingDirectory>& stack) {
    if (!enter(directory)) return {};
    auto reader = DirectoryReader::open(directory.path);
    if (!reader) return tl::unexpected(workspace_error_from_io(reader.error()));
    // Changed underneath since it was checked: its entries could lie outside the project.
    if (!reader->is_same_directory_as(directory.canonical)) return {};
    std::vector<WalkEntry> children = read_children(*reader);
    sort_walk_entries(children);
    std::vector<PendingDirectory> subdirectories;
    for (WalkEntry& child : children) {
      if (examined_ == examined_limit_) {
        stopped_ = true;
        return {};
      }
      ++examined_;
      QM_TRY(examine(*reader, directory, child, subdirectories));
    }
    std::move(subdirectories.rbegin(), subdirectories.rend(), std::back_inserter(stack));
    return {};
  }

  // An entry that cannot be read ends this directory's enumeration; those read stay.
  static std::vector<WalkEntry> read_children(DirectoryReader& reader) {
    std::vector<WalkEntry> children;
    for (auto item = reader.next(); item && *item; item = reader.next()) {
      children.push_back(make_walk_entry(std::string((*item)->name), (*item)->type));
    }
    return children;
  }

  WorkspaceResult<void> examine(const DirectoryReader& reader, const PendingDirectory& directory,
                                const WalkEntry& child,
                                std::vector<PendingDirectory>& subdirectories) {
    // Lower-casing never looks across a "/" (it is neither cased nor case-ignorable), so the
    // lowered path is the parent's lowered path joined with the name's own key.
    std::string lowered = relative_path(directory.lowered, slash_path_text(child.key));
    const bool matches = lowered.find(query_) != std::string::npos;
    // An entry the directory read calls a regular file or a directory is no link: its canonical
    // path is the canonical directory joined with its name, and only a match needs its metadata
    // (size and time). Links and untold types are inspected.
    if (!matches && (child.type == DT_REG || child.type == DT_DIR)) {
      if (child.type == DT_DIR && !is_skipped_directory_name(child.raw_name)) {
        note_subdirectory(directory, child, join_path(directory.canonical, child.raw_name),
                          std::move(lowered), subdirectories);
      }
      return {};
    }
    auto facts =
        inspect_entry(reader, directory.path, directory.canonical, child.raw_name, project_.root);
    if (!facts) return tl::unexpected(workspace_error_from_io(facts.error()));
    if (!*facts) return {};
    EntryFacts& entry = **facts;
    // The skipped names are ASCII, so the raw name matches one exactly when its lossy text does.
    if (entry.is_directory && is_skipped_directory_name(child.raw_name)) return {};
    if (matches) {
      std::string name = base::utf8_lossy(child.raw_name);
      hits_.push_back(
          SearchHit{lowered, entry_record(name, relative_name(directory, name), entry)});
    }
    if (entry.is_directory) {
      note_subdirectory(directory, child, std::move(entry.canonical), std::move(lowered),
                        subdirectories);
    }
    return {};
  }

  static std::string relative_name(const PendingDirectory& directory, std::string_view name) {
    return relative_path(directory.relative, slash_path_text(name));
  }

  static void note_subdirectory(const PendingDirectory& directory, const WalkEntry& child,
                                std::string canonical, std::string lowered,
                                std::vector<PendingDirectory>& subdirectories) {
    subdirectories.push_back(PendingDirectory{
        join_path(directory.path, child.raw_name), std::move(canonical),
        relative_name(directory, base::utf8_lossy(child.raw_name)), std::move(lowered)});
  }

  static std::string relative_path(const std::string& parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string path = parent;
    path.push_back('/');
    path.append(name);
    return path;
  }

  const ProjectRoot& project_;
  const std::string query_;
  const std::size_t examined_limit_;
  std::size_t examined_ = 0;
  bool stopped_ = false;
  std::unordered_set<std::string> visited_;
  std::vector<SearchHit> hits_;
};

}  // namespace

bool is_skipped_directory_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kSkipped = {
      ".git", "dist", "build", ".next", "target", ".cache", "node_modules"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

WorkspaceResult<DirectoryPage> list_project_directory(const ProjectRoot& project,
                                                      std::string_view path, std::uint16_t offset,
                                                      std::uint16_t limit,
                                                      const ListingLimits& limits) {
  QM_TRY_ASSIGN(const std::string directory, resolve_project_path(project, path));
  if (!is_directory(directory)) return tl::unexpected(invalid_request_error(kNotDirectoryText));
  QM_TRY_ASSIGN(std::vector<DirectoryEntry> entries, read_listed_entries(project, directory));
  const bool capped = entries.size() > limits.kept_entries;
  sort_directory_entries(entries, limits.kept_entries);
  DirectoryPage page = page_of(std::move(entries), path, offset, clamp_page(limit, limits));
  page.capped = capped;
  return page;
}

WorkspaceResult<FileSearchPage> search_project_files(const ProjectRoot& project,
                                                     std::string_view query, std::uint16_t limit,
                                                     const ListingLimits& limits) {
  std::string needle = base::lower_case(base::trim_white_space(query));
  if (needle.empty()) return tl::unexpected(invalid_request_error(kEmptyQueryText));
  const std::size_t result_limit = clamp_page(limit, limits);
  ProjectSearch search(project, std::move(needle), limits.examined_entries);
  QM_TRY(search.walk());
  std::vector<SearchHit>& hits = search.hits();
  FileSearchPage page;
  page.capped = search.stopped() || hits.size() > result_limit;
  sort_search_hits(hits, result_limit);
  page.entries.reserve(hits.size());
  for (SearchHit& hit : hits) page.entries.push_back(std::move(hit.entry));
  return page;
}

}  // namespace quillmox::workspace
