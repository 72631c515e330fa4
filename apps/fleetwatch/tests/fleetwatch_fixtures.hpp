#pragma once
// What several of the telemetry agent's tests share: recorded smartctl
// reports, a session token that does not expire, local_config access.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenlatch_core/db.hpp"
#include "fenlatch_test/support.hpp"

namespace fleetwatch_test {

// A token whose expiry lies in 2100 (payload {"exp":4102444800}).
inline constexpr const char* LASTING_TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.sig";

// A smartctl report recorded from a real disk, as the core's parser tests
// keep them.
inline std::string recorded_smartctl(const std::string& name) {
  return fenlatch_test::read_file(std::string(FENLATCH_SOURCE_DIR) + "/libs/fenlatch-core/tests/data/smartctl/" +
                                  name);
}

inline void set_config(fenlatch_core::db::DbKind kind, const std::string& key, const std::string& value) {
  auto conn = fenlatch_core::db::get_db_connection_for(kind);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  ASSERT_TRUE(fenlatch_core::db::set_config_val(*conn, key, value).ok());
}

inline std::optional<std::string> config(fenlatch_core::db::DbKind kind, const std::string& key) {
  auto conn = fenlatch_core::db::get_db_connection_for(kind);
  if (!conn) return std::nullopt;
  auto v = fenlatch_core::db::get_config_val(*conn, key);
  return v ? *v : std::nullopt;
}

}  // namespace fleetwatch_test
