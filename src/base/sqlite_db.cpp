/*
 * Wraps SQLite handles in owning objects and turns its result codes into error texts. A Connection
 * opens the database and prepares Statements; a Statement is bound, stepped row by row, read by
 * column, and reset before it is bound again. Both keep the raw connection pointer, because SQLite
 * stores the text of the last error there, and it must be read before another call on that
 * connection replaces it.
 */
#include "base/sqlite_db.hpp"
#include "base/text_format.hpp"

#include <sqlite3.h>

namespace quorvi::base::sqlite_db {

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Float: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "UNKNOWN";
}

// --- Statement ---------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Serves the bind calls, where SQLITE_OK is the one good answer. step cannot use it: SQLITE_ROW
// and SQLITE_DONE are successes with other codes.
VoidResult Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(sqlite3_errmsg(db_));
}

VoidResult Statement::bind(int index, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
VoidResult Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
VoidResult Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }
VoidResult Statement::bind(int index, std::nullopt_t) { return check(sqlite3_bind_null(stmt_, index)); }
VoidResult Statement::bind_blob(int index, std::string_view bytes) {
  return check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

VoidResult Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

// SQLite refuses new bindings on a statement that has been stepped and not reset. The code
// returned here repeats the failure of the last step, which step has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
ColumnType Statement::column_type(int col) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, col)); }
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::column_view(int col) const {
  // The text is asked for before its length, since the conversion to UTF-8 can change the byte
  // count. An SQL NULL has no pointer and reads as an empty view.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

Result<std::string_view> Statement::text(int col) const {
  // The type is read before column_view, because a conversion there would leave the reported type
  // undefined. An integer in column id fails with: column "id" holds INTEGER, not TEXT.
  const ColumnType t = column_type(col);
  if (t != ColumnType::Text) {
    const char* name = sqlite3_column_name(stmt_, col);
    return fail(format_text("column \"{}\" holds {}, not TEXT", name ? name : "?", type_name(t)));
  }
  return column_view(col);
}

// --- Connection --------------------------------------------------------------------

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// sqlite3_close_v2 puts off the real close while statements are still unfinalized, so a Statement
// may be destroyed after its Connection.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // The text is copied first, because closing frees it; without a handle only the code can be
    // explained.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(text));
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

VoidResult Connection::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string text = err ? err : sqlite3_errmsg(db_);
  sqlite3_free(err);
  return fail(std::move(text));
}

// The length is passed along, so `sql` needs no terminating NUL. Only its first statement is
// compiled; use exec for several.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite3_errmsg(db_));
  }
  return Statement(db_, stmt);
}

// Some errors, such as a full disk, can make SQLite roll back by itself, and a second ROLLBACK
// would then fail. Autocommit is off only while a transaction is open, as after a COMMIT refused
// because the database is busy.
void Connection::rollback() {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
// For a null handle sqlite3_errmsg would answer "out of memory", hence the separate text.
std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : "database is not open"; }

}  // namespace quorvi::base::sqlite_db
