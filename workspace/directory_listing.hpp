#pragma once
// Listing one project directory as a page, and searching the project tree by a path substring.
// Both read the disk afresh on every call, keep no state and are safe on any number of threads.
// Nothing outside the project's canonical root is ever listed or searched: an entry whose
// canonical path leaves the root is left out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/workspace/payloads.hpp"
#include "workspace/project_root.hpp"
#include "workspace/workspace_error.hpp"

namespace quillmox::workspace {

// The bounds of one listing or search. Production uses the defaults; tests and benchmarks shrink
// or lift them.
struct ListingLimits {
  std::size_t kept_entries = 1000;       // entries a listing keeps after sorting
  std::size_t page_size = 100;           // most entries in a page or search result
  std::size_t examined_entries = 20000;  // entries one search examines
};

// ".git", "dist", "build", ".next", "target", ".cache" and "node_modules", exactly; applied to
// directories only.
bool is_skipped_directory_name(std::string_view name);

// One page of the directory `path` (a request path): every entry read and sorted directories
// first by name, the first `kept_entries` kept (`capped` when there were more), then `limit`
// (1..page_size) of them from `offset`. Each entry's `path` is `path` joined with its name, with
// "/" separators. Fails as resolve_project_path does, with invalid_request "path is not a
// directory", or through workspace_error_from_io, never with a partial page. Blocking.
WorkspaceResult<protocol::DirectoryPage> list_project_directory(const ProjectRoot& project,
                                                                std::string_view path,
                                                                std::uint16_t offset,
                                                                std::uint16_t limit,
                                                                const ListingLimits& limits = {});

// The entries whose lower-cased relative path contains the trimmed, lower-cased `query`, found by
// a depth-first walk in name order that examines at most `examined_entries` entries; sorted by
// path and cut to `limit` (1..page_size). `capped` when the walk stopped at its bound or more
// matched than the limit. A directory below the root that cannot be opened or read (too deep for
// a path, not readable) is passed over and the rest searched. invalid_request "search query is
// empty" for a blank query; the root's own I/O failures through workspace_error_from_io.
// Blocking.
WorkspaceResult<protocol::FileSearchPage> search_project_files(const ProjectRoot& project,
                                                               std::string_view query,
                                                               std::uint16_t limit,
                                                               const ListingLimits& limits = {});

}  // namespace quillmox::workspace
