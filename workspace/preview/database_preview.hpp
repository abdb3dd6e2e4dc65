#pragma once
// The schema of a SQLite file: its tables, views and indexes with their columns, read through a
// read-only, immutable connection that runs no code of the file's own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/workspace/file_preview.hpp"
#include "workspace/preview/preview_budget.hpp"

namespace quillmox::workspace::preview {

// "file:{}?mode=ro&immutable=1" with the path percent-encoded (letters, digits and "-./:_~"
// kept; backslashes read as slashes; invalid UTF-8 replaced first).
std::string sqlite_readonly_uri(std::string_view resolved_path);

// The schema listing of the database open as `fd` (named `name`), read through the descriptor
// alone; none on any failure, which the caller drops silently. A statement running past the time
// budget is interrupted and counts as failed.
std::optional<protocol::FilePreviewDatabase> preview_database(int fd, std::string_view name,
                                                              std::string_view request_path,
                                                              std::uint64_t size,
                                                              const PreviewBudget& budget);

}  // namespace quillmox::workspace::preview
