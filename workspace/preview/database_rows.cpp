/*
 * Turns the current row of a stepped SQLite statement into a typed record, reading columns in the
 * order of the SELECT. The statement is neither stepped nor finalized here, and the first column
 * that fails ends the read with its error.
 */
#include "workspace/preview/database_rows.hpp"

#include <cstdint>

#include "base/utf8.hpp"
#include "workspace/preview/sqlite_library.hpp"

namespace quillmox::workspace::preview {

namespace {

base::Error mismatch() { return base::Error(sqlite().errstr(SQLITE_MISMATCH)); }

base::Result<std::string> text_column(sqlite3_stmt* row, int column) {
  // The type is asked before the text is fetched, since a conversion by column_text would make the
  // reported type meaningless.
  if (sqlite().column_type(row, column) != SQLITE_TEXT) return tl::unexpected(mismatch());
  const auto* text = reinterpret_cast<const char*>(sqlite().column_text(row, column));
  if (text == nullptr) return tl::unexpected(base::Error(sqlite().errstr(SQLITE_NOMEM)));
  // column_bytes follows column_text so that it counts the UTF-8 bytes just fetched; the explicit
  // length keeps embedded NULs.
  return std::string(text, static_cast<std::size_t>(sqlite().column_bytes(row, column)));
}

base::Result<std::int64_t> integer_column(sqlite3_stmt* row, int column) {
  if (sqlite().column_type(row, column) != SQLITE_INTEGER) return tl::unexpected(mismatch());
  return sqlite().column_int64(row, column);
}

}  // namespace

base::Result<DatabaseObjectRow> read_database_object_row(sqlite3_stmt* row) {
  QM_TRY_ASSIGN(std::string type, text_column(row, 0));
  QM_TRY_ASSIGN(std::string name, text_column(row, 1));
  QM_TRY_ASSIGN(std::string table_name, text_column(row, 2));
  return DatabaseObjectRow{std::move(type), std::move(name), std::move(table_name)};
}

base::Result<protocol::DatabaseColumn> read_database_column_row(sqlite3_stmt* row) {
  QM_TRY_ASSIGN(std::string name, text_column(row, 0));
  QM_TRY_ASSIGN(std::string declared_type, text_column(row, 1));
  QM_TRY_ASSIGN(const std::int64_t not_null, integer_column(row, 2));
  QM_TRY_ASSIGN(const std::int64_t primary_key, integer_column(row, 3));
  // A key column declared without NOT NULL reads as 0 and 1: not nullable, primary key. The second
  // column of a composite key has 2, hence the test against zero.
  return protocol::DatabaseColumn{base::utf8_lossy(name), base::utf8_lossy(declared_type),
                                  not_null == 0 && primary_key == 0, primary_key != 0};
}

}  // namespace quillmox::workspace::preview
