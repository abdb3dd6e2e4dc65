#include "workspace/preview/database_preview.hpp"

#include <sqlite3.h>

#include <memory>
#include <vector>

#include "base/utf8.hpp"
#include "workspace/preview/database_rows.hpp"
#include "workspace/preview/descriptor_vfs.hpp"
#include "workspace/preview/sqlite_library.hpp"

namespace quillmox::workspace::preview {
namespace {

constexpr std::string_view kSetupSql = "PRAGMA query_only = ON; PRAGMA trusted_schema = OFF;";
constexpr std::string_view kObjectSql =
    "SELECT type, name, tbl_name\n"
    "         FROM sqlite_schema\n"
    "         WHERE type IN ('table', 'view', 'index') AND name NOT LIKE 'sqlite_%'\n"
    "         ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'view' THEN 1 ELSE 2 END, name\n"
    "         LIMIT ?1";
constexpr std::string_view kColumnSql =
    "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid";
constexpr std::size_t kColumnCap = 50;
// Virtual machine steps between two looks at the clock.
constexpr int kProgressSteps = 1000;

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite().close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite().finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

bool is_kept_in_uri(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
}

// The deadline of the whole listing; the progress handler interrupts any statement past it.
struct StatementClock {
  const PreviewBudget& budget;
  std::chrono::steady_clock::time_point deadline{};
  void start() { deadline = budget.now() + budget.time_budget; }
};

using Refusal = tl::unexpected<DatabaseRefusal>;

// A failure of SQLite's own bounds (a text or statement over its limit, the heap limit) makes the
// file over the bounds; anything else unreadable.
Refusal refusal_of(sqlite3* db) {
  const int code = sqlite().errcode(db) & 0xFF;
  return Refusal(code == SQLITE_TOOBIG || code == SQLITE_NOMEM ? DatabaseRefusal::kOverBounds
                                                               : DatabaseRefusal::kUnreadable);
}

// Set once for the process: the limit is SQLite's, shared by every connection.
void limit_heap() {
  static const bool limited = [] {
    (void)sqlite().hard_heap_limit64(kDatabaseHeapLimit);
    return true;
  }();
  (void)limited;
}

int interrupt_past_deadline(void* context) {
  const auto* clock = static_cast<const StatementClock*>(context);
  return clock->budget.now() > clock->deadline ? 1 : 0;
}

Connection open_read_only(int fd, std::string_view name, StatementClock& clock) {
  limit_heap();
  sqlite3* raw = nullptr;
  const std::string uri = descriptor_database_uri(fd, name);
  if (uri.empty()) return nullptr;
  const int status = sqlite().open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (status != SQLITE_OK) return nullptr;
  // No extension loading, no schema-borne functions or virtual tables, no writes to the schema
  // even through a corrupt file's own statements.
  int applied = 0;
  if (sqlite().db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, &applied) != SQLITE_OK ||
      sqlite().db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &applied) !=
          SQLITE_OK ||
      sqlite().db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &applied) != SQLITE_OK)
    return nullptr;
  // A schema statement of 30 MB is refused as it is read, before SQLite parses it into several
  // times that.
  (void)sqlite().limit(db.get(), SQLITE_LIMIT_LENGTH, kDatabaseTextCap);
  (void)sqlite().limit(db.get(), SQLITE_LIMIT_SQL_LENGTH, kDatabaseTextCap);
  sqlite().progress_handler(db.get(), kProgressSteps, interrupt_past_deadline, &clock);
  clock.start();
  if (sqlite().exec(db.get(), std::string(kSetupSql).c_str(), nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return nullptr;
  return db;
}

Statement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite().prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                          &raw, nullptr) != SQLITE_OK)
    return nullptr;
  return Statement(raw);
}

// The first rows of the object query (one more than the budget shows).
base::Result<std::vector<DatabaseObjectRow>, DatabaseRefusal> read_objects(sqlite3* db,
                                                                           StatementClock& clock) {
  Statement statement = prepare(db, kObjectSql);
  if (!statement) return refusal_of(db);
  const auto wanted = static_cast<int>(clock.budget.listed_entries + 1);
  if (sqlite().bind_int(statement.get(), 1, wanted) != SQLITE_OK) return refusal_of(db);
  std::vector<DatabaseObjectRow> rows;
  for (;;) {
    const int status = sqlite().step(statement.get());
    if (status == SQLITE_DONE) return rows;
    if (status != SQLITE_ROW) return refusal_of(db);
    auto row = read_database_object_row(statement.get());
    if (!row) return Refusal(DatabaseRefusal::kUnreadable);
    rows.push_back(std::move(*row));
  }
}

// The bytes of names and types an object keeps.
std::size_t text_bytes(const protocol::DatabaseObject& object) {
  std::size_t bytes =
      object.name.size() + object.kind.size() + object.table_name.value_or("").size();
  for (const protocol::DatabaseColumn& column : object.columns)
    bytes += column.name.size() + column.declared_type.size();
  return bytes;
}

// The object's first columns; empty when anything fails.
std::vector<protocol::DatabaseColumn> read_columns(sqlite3_stmt* statement,
                                                   const std::string& object) {
  sqlite().reset(statement);
  if (sqlite().bind_text(statement, 1, object.data(), static_cast<int>(object.size()),
                         SQLITE_TRANSIENT) != SQLITE_OK)
    return {};
  std::vector<protocol::DatabaseColumn> columns;
  while (columns.size() < kColumnCap) {
    const int status = sqlite().step(statement);
    if (status == SQLITE_DONE) break;
    if (status != SQLITE_ROW) return {};
    auto column = read_database_column_row(statement);
    if (!column) return {};
    columns.push_back(std::move(*column));
  }
  return columns;
}

}  // namespace

std::string sqlite_readonly_uri(std::string_view resolved_path) {
  std::string path = base::utf8_lossy(resolved_path);
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : path) {
    if (c == '\\') c = '/';
    const auto byte = static_cast<unsigned char>(c);
    if (is_kept_in_uri(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 15]);
    }
  }
  return "file:" + encoded + "?mode=ro&immutable=1";
}

base::Result<protocol::FilePreviewDatabase, DatabaseRefusal> preview_database(
    int fd, std::string_view name, std::string_view request_path, std::uint64_t size,
    const PreviewBudget& budget) {
  // Without the library the file is shown as any other file is.
  if (sqlite_library() == nullptr) return Refusal(DatabaseRefusal::kUnreadable);
  StatementClock clock{budget};
  Connection db = open_read_only(fd, name, clock);
  if (!db) return Refusal(DatabaseRefusal::kUnreadable);
  auto rows = read_objects(db.get(), clock);
  if (!rows) return tl::unexpected(rows.error());
  protocol::FilePreviewDatabase preview{std::string(request_path), "sqlite", size, {}, false};
  preview.has_more = rows->size() > budget.listed_entries;
  if (preview.has_more) rows->resize(budget.listed_entries);
  // Prepared once for every table and view; a failure leaves their columns empty.
  Statement columns = prepare(db.get(), kColumnSql);
  std::size_t kept_text = 0;
  for (DatabaseObjectRow& row : *rows) {
    // The names are asked about as stored and sent as lossy UTF-8: SQLite keeps any bytes.
    protocol::DatabaseObject object{
        base::utf8_lossy(row.name), base::utf8_lossy(row.type), std::nullopt, {}};
    if (object.kind == "index") {
      object.table_name = base::utf8_lossy(row.table_name);
    } else if (columns) {
      object.columns = read_columns(columns.get(), row.name);
    }
    kept_text += text_bytes(object);
    if (kept_text > static_cast<std::size_t>(kDatabaseTextCap)) {
      preview.has_more = true;
      break;
    }
    preview.objects.push_back(std::move(object));
  }
  return preview;
}

}  // namespace quillmox::workspace::preview
