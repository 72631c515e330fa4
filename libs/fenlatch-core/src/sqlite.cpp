#include "fenlatch_core/sqlite.hpp"

#include <climits>

namespace fenlatch_core::db {

Error sqlite_error(sqlite3* handle, int rc) {
  if (handle != nullptr) {
    return Error(sqlite3_errmsg(handle), sqlite3_extended_errcode(handle));
  }
  return Error(sqlite3_errstr(rc), rc);
}

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), owned_(other.owned_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    owned_ = other.owned_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

namespace {
Status check_bind(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  return sqlite_error(sqlite3_db_handle(stmt), rc);
}
}  // namespace

Status Statement::bind_text(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) return Error("string or blob too big", SQLITE_TOOBIG);
  // An empty view may carry a null pointer, which SQLite would store as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(stmt_, sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()),
                                             SQLITE_TRANSIENT));
}

Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(stmt_, sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_null(int index) { return check_bind(stmt_, sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(sqlite3_db_handle(stmt_), rc);
}

Status Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return more.error();
    if (!*more) return {};
  }
}

std::string Statement::column_bytes(int col) const {
  const void* data = sqlite3_column_blob(stmt_, col);
  const int len = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || len <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(len));
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return Error("path contains an interior NUL byte", SQLITE_MISUSE);
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqlite_error(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Status Connection::exec(const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error err(msg != nullptr ? msg : sqlite3_errstr(rc), sqlite3_extended_errcode(db_));
  sqlite3_free(msg);
  return err;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  return Statement(stmt, true);
}

Result<Statement> Connection::prepare_cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(it->second, false);
}

}  // namespace fenlatch_core::db
