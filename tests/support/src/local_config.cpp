#include "fenlatch_test/local_config.hpp"

#include <gtest/gtest.h>

#include "fenlatch_core/db.hpp"

namespace fenlatch_test {

namespace db = fenlatch_core::db;

namespace {

std::optional<db::Connection> open_db(db::DbKind kind) {
  auto conn = db::get_db_connection_for(kind);
  if (!conn) {
    ADD_FAILURE() << "cannot open the " << db::db_kind_name(kind) << " database: " << conn.error().message;
    return std::nullopt;
  }
  return std::move(*conn);
}

std::optional<db::Connection> open_backup() { return open_db(db::DbKind::Backup); }

}  // namespace

void set_config(db::DbKind kind, const std::string& key, const std::string& value) {
  auto conn = open_db(kind);
  if (!conn) return;
  const auto st = db::set_config_val(*conn, key, value);
  if (!st) ADD_FAILURE() << "cannot store " << key << ": " << st.error().message;
}

std::optional<std::string> config(db::DbKind kind, const std::string& key) {
  auto conn = open_db(kind);
  if (!conn) return std::nullopt;
  auto value = db::get_config_val(*conn, key);
  if (!value) {
    ADD_FAILURE() << "cannot read " << key << ": " << value.error().message;
    return std::nullopt;
  }
  return *value;
}

db::Connection open_backup_db() {
  auto conn = open_backup();
  return conn ? std::move(*conn) : db::Connection{};
}

void set_backup_config(const std::string& key, const std::string& value) {
  set_config(db::DbKind::Backup, key, value);
}

void remove_backup_config(const std::string& key) {
  auto conn = open_backup();
  if (!conn) return;
  auto stmt = conn->prepare("DELETE FROM local_config WHERE key = ?1");
  if (!stmt || !stmt->bind_text(1, key) || !stmt->run()) ADD_FAILURE() << "cannot remove " << key;
}

std::optional<std::string> backup_config(const std::string& key) { return config(db::DbKind::Backup, key); }

}  // namespace fenlatch_test
