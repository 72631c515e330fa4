#pragma once
// The desktop app holding the Backup database's write lock from a
// connection of its own, as it does across a long write of its own, while
// a program handles a command from the bus.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "fenlatch_core/db.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

// The two ways the app keeps every other writer out: a reserved write lock,
// or an exclusive one.
inline constexpr const char* APP_WRITE_LOCKS[] = {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"};

// A test name for one of APP_WRITE_LOCKS.
inline std::string app_write_lock_name(const char* begin) {
  return std::string(begin) == "BEGIN EXCLUSIVE" ? "Exclusive" : "Immediate";
}

// How long the app holds on: past the bus server's acknowledgement wait
// (30 s) from the moment the command came.
inline constexpr auto APP_HOLD = std::chrono::seconds(35);

class AppWriteLock {
 public:
  explicit AppWriteLock(const char* begin)
      : conn_(fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup)) {
    if (conn_.ok()) began_ = conn_->exec(begin);
  }
  ~AppWriteLock() { release(); }
  AppWriteLock(const AppWriteLock&) = delete;
  AppWriteLock& operator=(const AppWriteLock&) = delete;

  ::testing::AssertionResult held() const {
    if (!conn_.ok()) return ::testing::AssertionFailure() << conn_.error().message;
    if (!began_.ok()) return ::testing::AssertionFailure() << began_.error().message;
    return ::testing::AssertionSuccess();
  }

  // Holds on until `span` has passed since `from`; fails as soon as `ran`
  // (what the command does) is seen meanwhile.
  ::testing::AssertionResult hold_unrun(std::chrono::steady_clock::time_point from,
                                        std::chrono::steady_clock::duration span,
                                        const std::function<bool()>& ran) {
    const auto until = from + span;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() > 0 && wait_until(ran, left, std::chrono::milliseconds(100))) {
      return ::testing::AssertionFailure() << "the command ran while the app held the Backup database";
    }
    if (ran()) return ::testing::AssertionFailure() << "the command ran while the app held the Backup database";
    return ::testing::AssertionSuccess();
  }

  // The app lets go (its transaction rolled back).
  void release() {
    if (conn_.ok() && began_.ok() && !released_) (void)conn_->exec("ROLLBACK");
    released_ = true;
  }

 private:
  fenlatch_core::Result<fenlatch_core::db::Connection> conn_;
  fenlatch_core::Status began_ = fenlatch_core::Error("not begun");
  bool released_ = false;
};

}  // namespace fenlatch_test
