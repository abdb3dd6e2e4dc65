// The schema listing of SQLite files made by the sqlite3 program, through the file preview, with
// the columns checked against the program's own PRAGMA table_info.
#include "workspace/preview/database_preview.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>

#include "platform/tests/temp_dir.hpp"
#include "workspace/preview/tests/preview_fixtures.hpp"
#include "workspace/tests/project_tree.hpp"

namespace quillmox::workspace::preview {
namespace {

using protocol::DatabaseColumn;
using protocol::DatabaseObject;
using protocol::FilePreviewBinary;
using protocol::FilePreviewDatabase;
using workspace::testing::project_at;
using workspace::testing::write_file;

// Builds SQLite files with the sqlite3 program or Python, runs them through the file preview and
// compares the result with fixed values or with sqlite3's own answer. make_database writes into
// the fixture's temporary directory and database previews a name with that directory as the
// project, so a file must be made before it is previewed. GoogleTest builds a new fixture for each
// test, so the tests share no state through it. SQL given to make_database must end in a
// semicolon, because COMMIT is appended straight after it.
class DatabasePreviewTest : public ::testing::Test {
 protected:
  // A database at `name` made by the sqlite3 program from `sql`.
  void make_database(const std::string& name, const std::string& sql) const {
    // One transaction: a commit per statement waits on the disk each time.
    testing::tool_output("/usr/bin/sqlite3", {dir_ + "/" + name, "BEGIN;" + sql + "COMMIT;"});
  }
  // Records a failure and returns an empty FilePreviewDatabase when the preview has no value or
  // holds another alternative, so the calling test keeps running.
  FilePreviewDatabase database(std::string_view name, const PreviewSeams& seams = {}) const {
    const auto got = testing::preview_of(project_at(dir_), name, seams);
    EXPECT_TRUE(got.has_value()) << name;
    if (!got || !std::holds_alternative<FilePreviewDatabase>(*got)) {
      ADD_FAILURE() << name << " is no database preview";
      return {};
    }
    return std::get<FilePreviewDatabase>(*got);
  }
  static std::vector<std::string> names(const FilePreviewDatabase& database) {
    std::vector<std::string> out;
    for (const DatabaseObject& object : database.objects) out.push_back(object.name);
    return out;
  }

  // temp_ must stay above dir_: members are initialised in declaration order, and dir_ reads its
  // path from temp_.
  platform::testing::TempDir temp_{"qm-databases"};
  std::string dir_ = temp_.path().string();
};

// Pads numbers below 10 to two digits so that text order is number order: tables_sql(2, 9) gives
// t09 and t10. This holds up to 99, as t100 would sort before t11.
std::string tables_sql(int count, int first = 0) {
  std::string sql;
  for (int i = first; i < first + count; ++i) {
    sql += "CREATE TABLE t" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "(x);";
  }
  return sql;
}

TEST_F(DatabasePreviewTest, FiftyObjectsAreListedTablesFirst) {
  // 50 tables and 3 indexes make 53 objects, three over the limit, so the indexes drop off and
  // has_more is set.
  make_database("many.sqlite3", tables_sql(50) +
                                    "CREATE INDEX i1 ON t00(x); CREATE INDEX i2 ON t01(x);"
                                    "CREATE INDEX i3 ON t02(x);");
  const FilePreviewDatabase many = database("many.sqlite3");
  EXPECT_EQ(many.path, "many.sqlite3");
  EXPECT_EQ(many.format, "sqlite");
  EXPECT_EQ(many.objects.size(), 50u);
  EXPECT_TRUE(many.has_more);
  EXPECT_EQ(many.objects.back().kind, "table");
  // 47 tables, one view and two indexes make exactly 50, which still counts as a complete listing.
  make_database("fifty.db", tables_sql(47) +
                                "CREATE VIEW v AS SELECT x FROM t00;"
                                "CREATE INDEX i1 ON t00(x); CREATE INDEX i2 ON t01(x);");
  const FilePreviewDatabase fifty = database("fifty.db");
  EXPECT_EQ(fifty.objects.size(), 50u);
  EXPECT_FALSE(fifty.has_more);
  // Tables fill positions 0 to 46, so the view is at 47 and the indexes follow. Its column has an
  // empty type because t00 declares x without one.
  EXPECT_EQ(fifty.objects[47],
            (DatabaseObject{"v", "view", std::nullopt, {{"x", "", true, false}}}));
  EXPECT_EQ(fifty.objects[48], (DatabaseObject{"i1", "index", "t00", {}}));
}

TEST_F(DatabasePreviewTest, ColumnsAgreeWithTableInfo) {
  // AUTOINCREMENT makes SQLite add sqlite_sequence, and the two-column key adds an automatic
  // index; neither may be listed. SQLiteXdata and sqlite1 are expected to drop out too: both match
  // LIKE 'sqlite_%', where the underscore is any one character and ASCII case is ignored. Plain
  // sqlite is one character too short to match, so it stays.
  make_database("shop.db",
                "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT, email TEXT NOT NULL, note);"
                "CREATE TABLE pairs(a INT, b VARCHAR(10) NOT NULL, c, PRIMARY KEY (a, b));"
                "CREATE TABLE counter(n INTEGER PRIMARY KEY AUTOINCREMENT, v REAL);"
                "INSERT INTO counter(v) VALUES (1.5);"
                "CREATE TABLE SQLiteXdata(z); CREATE TABLE sqlite1(z); CREATE TABLE sqlite(z);");
  const FilePreviewDatabase shop = database("shop.db");
  EXPECT_EQ(names(shop), (std::vector<std::string>{"counter", "pairs", "sqlite", "users"}));
  // An empty listing would leave this loop with nothing to compare; the check of names above fails
  // in that case.
  for (const DatabaseObject& table : shop.objects) {
    // name|declared type|nullable|primary key for every column.
    std::ostringstream expected;
    for (const DatabaseColumn& c : table.columns) {
      // Booleans stream as 1 and 0, the form SQLite gives its comparisons, and the bar and newline
      // follow the program's default output, so the two texts can be compared whole.
      expected << c.name << "|" << c.declared_type << "|" << c.nullable << "|" << c.primary_key
               << "\n";
    }
    // A key column counts as not nullable even where table_info reports notnull 0: users.id has
    // notnull 0 and pk 1, giving 0 and 1. pk is the position in the key, 1 for a and 2 for b in
    // pairs, hence the test against 0.
    const std::string reference =
        testing::tool_output("/usr/bin/sqlite3", {dir_ + "/shop.db",
                                                  "SELECT name, type, \"notnull\" = 0 AND pk = 0, "
                                                  "pk <> 0 FROM pragma_table_info('" +
                                                      table.name + "')"});
    EXPECT_EQ(expected.str(), reference) << table.name;
  }
  EXPECT_EQ(shop.objects[3].columns, (std::vector<DatabaseColumn>{{"id", "INTEGER", false, true},
                                                                  {"name", "TEXT", true, false},
                                                                  {"email", "TEXT", false, false},
                                                                  {"note", "", true, false}}));
  EXPECT_EQ(shop.objects[1].columns, (std::vector<DatabaseColumn>{{"a", "INT", false, true},
                                                                  {"b", "VARCHAR(10)", false, true},
                                                                  {"c", "", true, false}}));
}

TEST_F(DatabasePreviewTest, WideTablesShowTheirFirstFiftyColumns) {
  std::string sql = "CREATE TABLE wide(";
  for (int i = 0; i < 60; ++i) sql += (i ? ", c" : "c") + std::to_string(i) + " INT";
  make_database("wide.db", sql + ");");
  const FilePreviewDatabase wide = database("wide.db");
  ASSERT_EQ(wide.objects.size(), 1u);
  ASSERT_EQ(wide.objects[0].columns.size(), 50u);
  // c0 to c49 are kept in declared order, so the cut loses c50 to c59.
  EXPECT_EQ(wide.objects[0].columns[49].name, "c49");
}

TEST_F(DatabasePreviewTest, FileNamesThatMeanSomethingInAUri) {
  // In a URI ? starts the query, # the fragment and % an escape, so an unescaped what?.db would
  // open a file called what.
  for (const char* name : {"what?.db", "100%.db", "a#b.db", "sp ace.db"}) {
    make_database(name, "CREATE TABLE t(x);");
    EXPECT_EQ(names(database(name)), std::vector<std::string>{"t"}) << name;
  }
  // The input holds a single backslash, which becomes a slash. With immutable=1 SQLite takes the
  // file as unchanging and does no locking.
  EXPECT_EQ(sqlite_readonly_uri("/p/a b/what?#100%\\x~_.-:"),
            "file:/p/a%20b/what%3F%23100%25/x~_.-:?mode=ro&immutable=1");
  // The byte E9 alone is not valid UTF-8, so it turns into U+FFFD, whose bytes EF BF BD are then
  // escaped.
  EXPECT_EQ(sqlite_readonly_uri("/p/caf\xE9"), "file:/p/caf%EF%BF%BD?mode=ro&immutable=1");
}

// A view is described without being run: this one would never end.
TEST_F(DatabasePreviewTest, AHostileViewIsNeverRun) {
  // SQLite stores a view without resolving its functions, so uses_missing can be created; the
  // unknown function only fails once a statement reading the view is prepared.
  make_database("hostile.db",
                "CREATE TABLE t(x);"
                "CREATE VIEW endless AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
                "FROM c) SELECT n FROM c;"
                "CREATE VIEW uses_missing AS SELECT no_such_function(x) AS y FROM t;");
  const FilePreviewDatabase hostile = database("hostile.db");
  ASSERT_EQ(names(hostile), (std::vector<std::string>{"t", "endless", "uses_missing"}));
  EXPECT_EQ(hostile.objects[1].columns, (std::vector<DatabaseColumn>{{"n", "", true, false}}));
  // A view whose columns cannot be worked out is still listed, with none, and does not fail the
  // preview.
  EXPECT_TRUE(hostile.objects[2].columns.empty());
}

TEST_F(DatabasePreviewTest, AStatementPastItsTimeFailsThePreview) {
  make_database("slow.bin", tables_sql(60));
  PreviewSeams seams;
  // A clock with a ten second step uses up the time budget without real waiting.
  seams.budget.now = testing::stepping_clock(std::chrono::seconds(10));
  const auto got = testing::preview_of(project_at(dir_), "slow.bin", seams);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<FilePreviewBinary>(*got)) << got->index();
  // The same file lists normally with the default seams, so the fallback above comes from the
  // clock.
  EXPECT_EQ(database("slow.bin").objects.size(), 50u);
}

// SQLite's own bounds: a statement over the text cap makes the file too large, as one over the
// database limit is, and names past the text cap kept are not listed, the listing saying so.
TEST_F(DatabasePreviewTest, SchemasOverTheTextCapAreRefusedOrCut) {
  // Written by python3's sqlite3: one statement of the cap is longer than a program argument.
  testing::tool_output("/usr/bin/python3",
                       {"-c",
                        "import sqlite3, sys\n"
                        "db = sqlite3.connect(sys.argv[1] + '/huge.db')\n"
                        "db.execute(\"CREATE TABLE t (a TEXT DEFAULT '%s')\" % ('x' * (1 << 20)))\n"
                        "db.commit()\n"
                        "db = sqlite3.connect(sys.argv[1] + '/names.db')\n"
                        "for i in range(40):\n"
                        "    db.execute('CREATE TABLE \"%s%d\"(x)' % ('n' * 30000, 10 + i))\n"
                        "db.commit()\n",
                        dir_});
  const auto refused = testing::preview_of(project_at(dir_), "huge.db");
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<protocol::FilePreviewTooLarge>(*refused));
  // The limit reported is 64 * 1024 * 1024 bytes, though huge.db is far smaller and was refused
  // for its one long statement.
  EXPECT_EQ(std::get<protocol::FilePreviewTooLarge>(*refused).limit, 67108864u);
  const FilePreviewDatabase cut = database("names.db");
  // 40 tables are under the 50-object limit, so it is the text cap that sets has_more here.
  EXPECT_TRUE(cut.has_more);
  // Each table keeps 30007 bytes of text: its name, its kind and its one column.
  EXPECT_EQ(cut.objects.size(), static_cast<std::size_t>(kDatabaseTextCap / 30007));
}

TEST_F(DatabasePreviewTest, ADamagedDatabaseFallsBackToItsName) {
  make_database("good.db", tables_sql(3));
  std::string bytes = platform::testing::read_file(dir_ + "/good.db");
  // The first 100 bytes are SQLite's file header and stay intact, so the file still looks like a
  // database while the schema page after it is ruined. Swapping 3900 bytes for 3900 keeps the size
  // unchanged.
  bytes.replace(100, 3900, std::string(3900, '\x7F'));
  write_file(dir_ + "/broken.txt", bytes);
  write_file(dir_ + "/broken.db", bytes);
  const auto text = testing::preview_of(project_at(dir_), "broken.txt");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, protocol::FilePreview(FilePreviewBinary{"broken.txt", bytes.size()}));
  const auto db = testing::preview_of(project_at(dir_), "broken.db");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(*db, protocol::FilePreview(FilePreviewBinary{"broken.db", bytes.size()}));
}

}  // namespace
}  // namespace quillmox::workspace::preview
