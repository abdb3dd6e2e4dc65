// The row readers on in-memory statements and on a schema made by the sqlite3 CLI.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tests/temp_dir.hpp"
#include "workspace/preview/database_rows.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace::preview {
namespace {

using protocol::DatabaseColumn;

// Checks the row readers by stepping real SQLite statements and handing them the raw statement
// handle. Database and Statement own their SQLite handles and release them on destruction. A
// Statement must be declared after its Database so that it is finalized first, since sqlite3_close
// refuses to close a connection with open statements. One test feeds hand-written rows to both
// readers, the other compares the column reader with the sqlite3 program.
struct Database {
  sqlite3* handle = nullptr;
  explicit Database(const std::string& path) {
    EXPECT_EQ(
        sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
  }
  // A failed open can still leave a handle that needs closing, and closing a null one does
  // nothing.
  ~Database() { sqlite3_close(handle); }
};

struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement(sqlite3* db, const std::string& sql) {
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &handle, nullptr), SQLITE_OK) << sql;
  }
  ~Statement() { sqlite3_finalize(handle); }
  // False means no row, whether the statement is finished or has failed.
  bool step() { return sqlite3_step(handle) == SQLITE_ROW; }
};

TEST(DatabaseRows, StrictTypes) {
  Database db(":memory:");
  struct Case {
    const char* sql;
    bool object_ok, column_ok;
  };
  // An object row needs text in its first three columns here; a column row needs two texts and
  // then two integers. SQLite would convert '1' or 0.0 to an integer on request, yet both are
  // refused, while an empty declared type is accepted.
  for (const Case& c :
       {Case{"SELECT 'table', 'n', 't'", true, false}, Case{"SELECT NULL, 'n', 't'", false, false},
        Case{"SELECT 'index', 'n', 1", false, false},
        Case{"SELECT 'c', 'TEXT', '1', 0", true, false},
        Case{"SELECT 'c', 'TEXT', 1, 0.0", false, false},
        Case{"SELECT 'c', '', 0, 0", false, true}}) {
    Statement row(db.handle, c.sql);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(read_database_object_row(row.handle).has_value(), c.object_ok) << c.sql;
    EXPECT_EQ(read_database_column_row(row.handle).has_value(), c.column_ok) << c.sql;
  }
}

TEST(DatabaseRows, ColumnsOfARealSchemaAgreeWithTheCli) {
  platform::testing::TempDir dir("qm-db");
  const std::string path = dir.path().string() + "/t.db";
  const std::string schema =
      "CREATE TABLE a (id INTEGER PRIMARY KEY, name TEXT NOT NULL, untyped, note VARCHAR(9));"
      "CREATE TABLE b (x INT, y INT, z, PRIMARY KEY (y, x));"
      "CREATE TABLE c (id INTEGER PRIMARY KEY AUTOINCREMENT, v BLOB);";
  // CREATE TABLE prints nothing, so the output is exactly ok and a newline when the program ran
  // and succeeded.
  const std::string made = testing::command_output("sqlite3 " + testing::shell_quote(path) + " " +
                                                   testing::shell_quote(schema) + " && echo ok");
  if (made != "ok\n") GTEST_SKIP() << "the sqlite3 program is not installed";
  Database db(path);
  for (const char* table : {"a", "b", "c"}) {
    // notnull is an SQLite keyword, so it must be quoted to be read as a column name.
    Statement columns(db.handle,
                      std::string("SELECT name, type, \"notnull\", pk FROM pragma_table_info('") +
                          table + "') ORDER BY cid");
    std::string ours;
    while (columns.step()) {
      auto column = read_database_column_row(columns.handle);
      ASSERT_TRUE(column);
      // Column id of table a becomes id|INTEGER|0|1, and untyped becomes untyped||1|0.
      ours += column->name + "|" + column->declared_type + "|" + (column->nullable ? "1" : "0") +
              "|" + (column->primary_key ? "1" : "0") + "\n";
    }
    // The CLI's own view: nullable = notnull 0 and pk 0, primary key = pk not 0.
    const std::string cli = testing::command_output(
        "sqlite3 " + testing::shell_quote(path) + " " +
        testing::shell_quote(
            std::string("SELECT name || '|' || type || '|' || (\"notnull\" = 0 "
                        "AND pk = 0) || '|' || (pk <> 0) FROM pragma_table_info('") +
            table + "') ORDER BY cid"));
    EXPECT_EQ(ours, cli) << table;
  }
  Statement a_id(db.handle, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('a')");
  ASSERT_TRUE(a_id.step());
  // A fixed value, independent of the program: notnull is 0 for id, but its pk of 1 makes it not
  // nullable.
  EXPECT_EQ(read_database_column_row(a_id.handle).value(),
            (DatabaseColumn{"id", "INTEGER", false, true}));
}

}  // namespace
}  // namespace quillmox::workspace::preview
