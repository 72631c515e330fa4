#include "fenlatch_test/local_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fenlatch_core/db.hpp"
#include "fenlatch_test/foreign_user.hpp"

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

DesktopApp::DesktopApp(const std::string& key, const std::string& value) {
  const std::filesystem::path dir = db::PRIMARY_DB_DIR;
  std::filesystem::create_directories(dir);
  if (::chown(dir.c_str(), 0, APP_USER) != 0 || ::chmod(dir.c_str(), 0770) != 0) {
    ADD_FAILURE() << "cannot give " << dir << " the app's group";
    return;
  }
  const bool acting = run_as_user(APP_USER, APP_USER, [&] {
    for (const db::DbKind kind : {db::DbKind::Backup, db::DbKind::Telemetry}) {
      auto conn = open_db(kind);
      if (!conn) return;
      if (const auto st = db::set_config_val(*conn, key, value); !st) {
        ADD_FAILURE() << "the app cannot store " << key << ": " << st.error().message;
        return;
      }
      conns_.push_back(std::move(*conn));
    }
  });
  if (!acting) ADD_FAILURE() << "cannot act as user " << APP_USER;
}

DesktopApp::~DesktopApp() {
  // The last connection of the app closes as its user, as the app's would.
  (void)run_as_user(APP_USER, APP_USER, [&] { conns_.clear(); });
}

std::optional<std::string> DesktopApp::read(db::DbKind kind, const std::string& key) {
  const std::size_t at = kind == db::DbKind::Backup ? 0 : 1;
  if (at >= conns_.size()) {
    ADD_FAILURE() << "the app holds no " << db::db_kind_name(kind) << " database";
    return std::nullopt;
  }
  std::optional<std::string> out;
  const bool acting = run_as_user(APP_USER, APP_USER, [&] {
    auto value = db::get_config_val(conns_[at], key);
    if (!value) {
      ADD_FAILURE() << "the app cannot read " << key << ": " << value.error().message;
      return;
    }
    out = *value;
  });
  if (!acting) ADD_FAILURE() << "cannot act as user " << APP_USER;
  return out;
}

void DesktopApp::write(db::DbKind kind, const std::string& key, const std::string& value) {
  const std::size_t at = kind == db::DbKind::Backup ? 0 : 1;
  if (at >= conns_.size()) {
    ADD_FAILURE() << "the app holds no " << db::db_kind_name(kind) << " database";
    return;
  }
  const bool acting = run_as_user(APP_USER, APP_USER, [&] {
    if (const auto st = db::set_config_val(conns_[at], key, value); !st) {
      ADD_FAILURE() << "the app cannot store " << key << ": " << st.error().message;
    }
  });
  if (!acting) ADD_FAILURE() << "cannot act as user " << APP_USER;
}

}  // namespace fenlatch_test
