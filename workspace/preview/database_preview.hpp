#pragma once
// The schema of a SQLite file: its tables, views and indexes with their columns, read through a
// read-only, immutable connection that runs no code of the file's own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/workspace/file_preview.hpp"
#include "workspace/preview/preview_budget.hpp"

namespace quillmox::workspace::preview {

// "file:{}?mode=ro&immutable=1" with the path percent-encoded (letters, digits and "-./:_~"
// kept; backslashes read as slashes; invalid UTF-8 replaced first).
std::string sqlite_readonly_uri(std::string_view resolved_path);

// Why a database has no listing: it cannot be read (the caller drops it silently), or reading
// it would pass the bounds below (the caller answers it as too large).
enum class DatabaseRefusal { kUnreadable, kOverBounds };

// The longest text or statement SQLite is let hold for the listing, and the most text of names
// and types the listing keeps; a file's schema needs far less.
inline constexpr int kDatabaseTextCap = 1 << 20;
// What SQLite may allocate in this process at once, for every listing together.
inline constexpr std::int64_t kDatabaseHeapLimit = std::int64_t{48} << 20;

// The schema listing of the database open as `fd` (named `name`), read through the descriptor
// alone. The whole listing runs within the time budget: a statement past it is interrupted and
// the listing counts as unreadable. A schema text or statement over the text cap, or SQLite
// running out of its heap limit, is over the bounds; names and types past the text cap are not
// listed and `has_more` says so.
base::Result<protocol::FilePreviewDatabase, DatabaseRefusal> preview_database(
    int fd, std::string_view name, std::string_view request_path, std::uint64_t size,
    const PreviewBudget& budget);

}  // namespace quillmox::workspace::preview
