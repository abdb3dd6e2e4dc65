#include "workspace/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& identity) const noexcept {
    return std::hash<ino_t>()(identity.inode) * 31 + std::hash<dev_t>()(identity.device);
  }
};

std::size_t clamp_page(std::uint16_t limit, const ListingLimits& limits) {
  return std::clamp<std::size_t>(limit, 1, std::max<std::size_t>(limits.page_size, 1));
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

// The directory a request path names, opened beneath the project root.
WorkspaceResult<DirectoryReader> open_listed_directory(const ProjectDirectory& project,
                                                       const PathComponents& components) {
  auto located = project.open_components(components, O_PATH);
  if (!located) return tl::unexpected(confined_open_error(located.error()));
  struct stat metadata {};
  if (::fstat(located->fd.get(), &metadata) != 0)
    return tl::unexpected(workspace_error_from_io(std::error_code(errno, std::generic_category())));
  if (!S_ISDIR(metadata.st_mode)) return tl::unexpected(invalid_request_error(kNotDirectoryText));
  auto reader = DirectoryReader::reopen(located->fd.get());
  if (!reader) return tl::unexpected(workspace_error_from_io(reader.error()));
  return std::move(*reader);
}

WorkspaceResult<std::vector<DirectoryEntry>> read_listed_entries(const ProjectDirectory& project,
                                                                 const PathComponents& components) {
  QM_TRY_ASSIGN(DirectoryReader reader, open_listed_directory(project, components));
  std::vector<DirectoryEntry> entries;
  for (;;) {
    auto item = reader.next();
    if (!item) return tl::unexpected(workspace_error_from_io(item.error()));
    if (!*item) return entries;
    const std::string_view raw_name = (*item)->name;
    const auto facts = inspect_entry(project, reader, components, raw_name);
    if (!facts) continue;
    std::string name = base::utf8_lossy(raw_name);
    if (is_left_out(*facts, name)) continue;
    entries.push_back(entry_record(std::move(name), std::string(), *facts));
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
  PathComponents components;  // raw names below the root as reached, links included
  std::string relative;       // "/"-separated wire path, empty for the root
  std::string lowered;        // `relative` lower-cased
};

// Gone, or now a link that dangles, loops or leaves the project: passed over, as a directory
// that changed underneath the walk.
bool is_passed_over(std::error_code error) {
  return leaves_project(error) || error == std::errc::no_such_file_or_directory ||
         error == std::errc::too_many_symbolic_link_levels;
}

class ProjectSearch {
 public:
  ProjectSearch(const ProjectDirectory& project, std::string query, std::size_t examined_limit)
      : project_(project), query_(std::move(query)), examined_limit_(examined_limit) {}

  // Walks the whole tree or up to the examined bound; the hits found so far stay on failure too,
  // but the caller drops them.
  WorkspaceResult<void> walk() {
    std::vector<PendingDirectory> stack{PendingDirectory{}};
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
  bool enter(const DirectoryReader& reader) {
    const auto identity = identity_of(reader.descriptor());
    return identity && visited_.insert(*identity).second;
  }

  WorkspaceResult<void> visit(PendingDirectory directory, std::vector<PendingDirectory>& stack) {
    auto opened = project_.open_components(directory.components, O_RDONLY | O_DIRECTORY);
    if (!opened) return pass_over(directory, opened.error());
    auto reader = DirectoryReader::adopt(std::move(opened->fd));
    if (!reader) return pass_over(directory, reader.error());
    if (!enter(*reader)) return {};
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

  // A directory that cannot be searched is passed over, the rest of the tree is not: one too
  // deep for a path (ENAMETOOLONG), one the user may not read, one gone or turned into a link
  // leaving the project while the walk ran. Only the root's own failure fails the search; the
  // answer has no field to count the others in.
  WorkspaceResult<void> pass_over(const PendingDirectory& directory, std::error_code error) {
    if (directory.components.empty() && !is_passed_over(error))
      return tl::unexpected(workspace_error_from_io(error));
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
    // An entry the directory read calls a regular file or a directory is no link, and only a
    // match needs its metadata (size and time). Links and untold types are inspected.
    if (!matches && (child.type == DT_REG || child.type == DT_DIR)) {
      if (child.type == DT_DIR && !is_skipped_directory_name(child.raw_name)) {
        note_subdirectory(directory, child, std::move(lowered), subdirectories);
      }
      return {};
    }
    const auto facts = inspect_entry(project_, reader, directory.components, child.raw_name);
    if (!facts) return {};
    const EntryFacts& entry = *facts;
    // The skipped names are ASCII, so the raw name matches one exactly when its lossy text does.
    if (entry.is_directory && is_skipped_directory_name(child.raw_name)) return {};
    if (matches) {
      std::string name = base::utf8_lossy(child.raw_name);
      hits_.push_back(
          SearchHit{lowered, entry_record(name, relative_name(directory, name), entry)});
    }
    if (entry.is_directory) note_subdirectory(directory, child, std::move(lowered), subdirectories);
    return {};
  }

  static std::string relative_name(const PendingDirectory& directory, std::string_view name) {
    return relative_path(directory.relative, slash_path_text(name));
  }

  static void note_subdirectory(const PendingDirectory& directory, const WalkEntry& child,
                                std::string lowered,
                                std::vector<PendingDirectory>& subdirectories) {
    PathComponents components = directory.components;
    components.push_back(child.raw_name);
    subdirectories.push_back(PendingDirectory{
        std::move(components), relative_name(directory, base::utf8_lossy(child.raw_name)),
        std::move(lowered)});
  }

  static std::string relative_path(const std::string& parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string path = parent;
    path.push_back('/');
    path.append(name);
    return path;
  }

  const ProjectDirectory& project_;
  const std::string query_;
  const std::size_t examined_limit_;
  std::size_t examined_ = 0;
  bool stopped_ = false;
  std::unordered_set<FileIdentity, FileIdentityHash> visited_;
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
  const auto components = request_path_components(path);
  if (!components) return tl::unexpected(path_outside_project_error());
  QM_TRY_ASSIGN(const ProjectDirectory directory, ProjectDirectory::open(project));
  QM_TRY_ASSIGN(std::vector<DirectoryEntry> entries, read_listed_entries(directory, *components));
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
  QM_TRY_ASSIGN(const ProjectDirectory directory, ProjectDirectory::open(project));
  ProjectSearch search(directory, std::move(needle), limits.examined_entries);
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
