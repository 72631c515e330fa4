#pragma once
// A small RAII layer over the SQLite C API. SQLite status codes become
// Result values here and nowhere else; values always travel as bound
// parameters.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::db {

// An Error built from a connection's last failure: SQLite's message, and its
// extended result code as Error::code.
Error sqlite_error(sqlite3* handle, int rc);

// SQLite's integers are signed 64-bit: a count beyond that is stored as the
// largest one instead of wrapping to a negative number.
inline std::int64_t as_db_integer(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt, bool owned = true) : stmt_(stmt), owned_(owned) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_text(int index, std::string_view value);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_null(int index);

  // Steps once: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Status run();

  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double column_double(int col) const { return sqlite3_column_double(stmt_, col); }
  // The column as raw bytes (text or blob), empty for NULL.
  std::string column_bytes(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  // A statement borrowed from a connection's cache is reset, not finalised.
  bool owned_ = true;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static Result<Connection> open(const std::filesystem::path& path, int flags);

  // Runs a batch of ';'-separated statements.
  Status exec(const std::string& sql);
  // A statement for this call alone, finalised when the Statement is dropped.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache: prepared once, reset and
  // cleared of its bindings when the returned handle is dropped.
  Result<Statement> prepare_cached(const std::string& sql);

  std::int64_t changes() const { return sqlite3_changes64(db_); }
  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

 private:
  void close();
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

}  // namespace fenlatch_core::db
