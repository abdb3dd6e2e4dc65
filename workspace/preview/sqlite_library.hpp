#pragma once
// SQLite's entry points of the database preview, from the library opened by the first database
// preview (platform/shared_library): a relay child whose phone opens no database never maps it.
#include <sqlite3.h>

namespace quillmox::workspace::preview {

// Each `sqlite3_<name>` the preview calls, as `X(name)`.
// clang-format off
#define QM_SQLITE_ENTRY_POINTS(X) \
  X(open_v2) \
  X(close_v2) \
  X(db_config) \
  X(progress_handler) \
  X(exec) \
  X(prepare_v3) \
  X(bind_int) \
  X(bind_text) \
  X(step) \
  X(reset) \
  X(finalize) \
  X(errstr) \
  X(column_type) \
  X(column_text) \
  X(column_bytes) \
  X(column_int64) \
  X(vfs_find) \
  X(vfs_register) \
  X(uri_int64) \
  X(limit) \
  X(hard_heap_limit64) \
  X(errcode)
// clang-format on

struct SqliteLibrary {
#define QM_SQLITE_ENTRY(name) decltype(&::sqlite3_##name) name = nullptr;
  QM_SQLITE_ENTRY_POINTS(QM_SQLITE_ENTRY)
#undef QM_SQLITE_ENTRY
};

// Opened once; null when the library or one of its entry points is missing.
const SqliteLibrary* sqlite_library();

// Only where `sqlite_library()` was found: below the preview's own check.
inline const SqliteLibrary& sqlite() { return *sqlite_library(); }

}  // namespace quillmox::workspace::preview
