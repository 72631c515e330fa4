#pragma once
// The Backup database refusing writes for a while, the four ways it does on
// a user's machine: the desktop app holding its reserved write lock or an
// exclusive transaction from a connection of its own (as it does across a
// long write), the file made read-only, the disk full. The file's and the
// disk's refusals are mounts in the sandbox's own mount namespace, which the
// programs a case starts share.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

#include "fenlatch_core/db.hpp"

namespace fenlatch_test {

enum class DatabaseRefusal { AppsReservedLock, AppsExclusiveLock, ReadOnlyFile, FullDisk };

inline constexpr DatabaseRefusal EVERY_DATABASE_REFUSAL[] = {
    DatabaseRefusal::AppsReservedLock, DatabaseRefusal::AppsExclusiveLock, DatabaseRefusal::ReadOnlyFile,
    DatabaseRefusal::FullDisk};

// A test name for `refusal`.
const char* refusal_name(DatabaseRefusal refusal);
inline void PrintTo(DatabaseRefusal refusal, std::ostream* os) { *os << refusal_name(refusal); }

// What SQLite says when a write meets `refusal`, in the words the programs
// log after "as taken: ". A full disk says one of two things: a connection
// opened on the full disk cannot grow the database's shared-memory index
// ("disk I/O error"), one opened before it cannot grow the write-ahead log
// ("database or disk is full").
std::vector<std::string> refusal_words(DatabaseRefusal refusal);

// Waits up to `limit` until `output()` holds `said` followed by one of
// `refusal`'s words.
::testing::AssertionResult says_refused(const std::function<std::string()>& output, const std::string& said,
                                        DatabaseRefusal refusal, std::chrono::milliseconds limit);

// How long a refusal lasts in a program's case: past the bus server's
// acknowledgement wait (30 s) from the moment the command came.
inline constexpr auto REFUSAL_HOLD = std::chrono::seconds(35);

// Whether the Backup database, opened as the programs open it, takes a
// write now (each look writes a row of its own, which no program reads).
bool backup_database_takes_a_write();

class RefusedDatabase {
 public:
  // Readies `refusal`. A full disk puts the databases' folder on a small
  // disk of its own, carrying over what the folder holds: that comes before
  // anything (a program started after it) opens a file there.
  explicit RefusedDatabase(DatabaseRefusal refusal);
  ~RefusedDatabase();
  RefusedDatabase(const RefusedDatabase&) = delete;
  RefusedDatabase& operator=(const RefusedDatabase&) = delete;

  // Makes the database refuse writes, and checks that it does.
  ::testing::AssertionResult apply();

  // Holds the refusal until `span` has passed since `from`; fails as soon
  // as `ran` (what the command does) is seen meanwhile, or when `program`
  // spun meanwhile (took more than a tenth of a processor: waiting for the
  // database takes next to nothing).
  ::testing::AssertionResult hold_unrun(std::chrono::steady_clock::time_point from,
                                        std::chrono::steady_clock::duration span, const std::function<bool()>& ran,
                                        pid_t program);

  // The database takes writes again (the app lets go, the file is writable,
  // the disk has room).
  void release();

 private:
  DatabaseRefusal refusal_;
  std::filesystem::path path_;
  std::filesystem::path folder_;
  std::optional<fenlatch_core::db::Connection> holder_;
  bool mounted_ = false;
  bool applied_ = false;
};

}  // namespace fenlatch_test
