#pragma once
// The two row readers of the database preview, with SQLite's types taken strictly: a NULL or a
// number where text is expected, or text where an integer is expected, fails instead of
// converting.
#include <sqlite3.h>

#include <string>

#include "base/result.hpp"
#include "protocol/workspace/records.hpp"

namespace quillmox::workspace::preview {

struct DatabaseObjectRow {
  std::string type;
  std::string name;
  std::string table_name;
  friend bool operator==(const DatabaseObjectRow&, const DatabaseObjectRow&) = default;
};

// The current row of the object query: type, name and table name, all text.
base::Result<DatabaseObjectRow> read_database_object_row(sqlite3_stmt* row);

// The current row of the column query: name and declared type (text), not-null flag and
// primary-key position (integers). Nullable only when neither is set.
base::Result<protocol::DatabaseColumn> read_database_column_row(sqlite3_stmt* row);

}  // namespace quillmox::workspace::preview
