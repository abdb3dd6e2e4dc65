#pragma once
// A SQLite VFS that reads the main database from a descriptor the caller already opened and
// checked, so the database preview reads the very file the project path led to and never opens
// anything by name: no second resolution of the path, no journal or WAL beside it, no writes.
#include <string>
#include <string_view>

namespace quillmox::workspace::preview {

// The URI that opens the descriptor `fd` through the VFS, read-only and immutable; `name` (made
// part of the URI as sqlite_readonly_uri makes a path) only names the database in SQLite's texts.
// The descriptor stays the caller's and must outlive the connection.
std::string descriptor_database_uri(int fd, std::string_view name);

}  // namespace quillmox::workspace::preview
