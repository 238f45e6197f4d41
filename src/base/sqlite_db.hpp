#pragma once
// A thin RAII layer over the SQLite C API: a connection, prepared statements with
// typed binds and type-checked column reads, and transactions. Every failure is the
// database's own error text. A connection serves one thread at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvi::base::sqlite_db {

enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };
std::string_view type_name(ColumnType type);  // "INTEGER", "REAL", "TEXT", "BLOB", "NULL"

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...). Texts are copied.
  VoidResult bind(int index, std::string_view text);
  VoidResult bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  VoidResult bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  VoidResult bind(int index, std::int64_t value);
  VoidResult bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  VoidResult bind(int index, double value);
  VoidResult bind(int index, std::nullopt_t);
  template <class T>
  VoidResult bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  VoidResult bind_blob(int index, std::string_view bytes);
  // Binds each argument to ?1, ?2, ... in order.
  template <class... Args>
  VoidResult bind_all(const Args&... args) {
    int index = 0;
    VoidResult r;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  VoidResult run();
  // Makes the statement ready to run again (bindings are kept).
  void reset();

  int column_count() const;
  ColumnType column_type(int col) const;  // 0-based
  bool is_null(int col) const { return column_type(col) == ColumnType::Null; }
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  // The column's bytes as SQLite converts them to text (valid until the next step).
  std::string_view column_view(int col) const;
  std::string column_string(int col) const { return std::string(column_view(col)); }
  // The column's text, or a failure naming the column when it is not of type TEXT.
  Result<std::string_view> text(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  VoidResult check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens with the given SQLITE_OPEN_* flags.
  static Result<Connection> open(const std::string& path, int flags);

  // Runs one or more statements without results.
  VoidResult exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);

  // Runs `body` (returning VoidResult) inside BEGIN IMMEDIATE ... COMMIT; the first
  // failure rolls back and is returned.
  template <class F>
  VoidResult transaction(F&& body) {
    if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
    VoidResult r = std::forward<F>(body)();
    if (r) r = exec("COMMIT");
    if (!r) rollback();
    return r;
  }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  std::string error_text() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void rollback();
  sqlite3* db_ = nullptr;
};

}  // namespace quorvi::base::sqlite_db
