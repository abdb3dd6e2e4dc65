#include "workspace/preview/sqlite_library.hpp"

#include "platform/shared_library.hpp"

namespace quillmox::workspace::preview {
namespace {

bool find_sqlite(void* library, SqliteLibrary& found) {
  bool complete = true;
#define QM_SQLITE_FIND(name) \
  complete = complete && platform::find_entry(library, "sqlite3_" #name, found.name);
  QM_SQLITE_ENTRY_POINTS(QM_SQLITE_FIND)
#undef QM_SQLITE_FIND
  return complete;
}

}  // namespace

// By the soname of the ABI the headers describe.
const SqliteLibrary* sqlite_library() {
  return platform::entry_points_once<SqliteLibrary, find_sqlite>("libsqlite3.so.0");
}

}  // namespace quillmox::workspace::preview
