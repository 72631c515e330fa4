#include "fenlatch_test/database_refusal.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;

namespace fenlatch_test {

namespace {

// Room for what the folder holds (the databases, their journals, the key
// store) and a little more; the filler takes the rest.
constexpr const char* SMALL_DISK = "size=16m";

std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Copies `from` into `to` keeping each entry's owner and mode, so that the
// programs find the folder as they left it.
void carry_over(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path there = to / fs::relative(entry.path(), from);
    if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), there);
    } else if (entry.is_directory()) {
      fs::create_directory(there);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), there);
    } else {
      continue;
    }
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) throw failure("reading " + entry.path().string());
    if (::lchown(there.c_str(), st.st_uid, st.st_gid) != 0) throw failure("owning " + there.string());
    if (!S_ISLNK(st.st_mode) && ::chmod(there.c_str(), st.st_mode & 07777) != 0) {
      throw failure("setting the mode of " + there.string());
    }
  }
}

}  // namespace

const char* refusal_name(DatabaseRefusal refusal) {
  switch (refusal) {
    case DatabaseRefusal::AppsReservedLock: return "AppsReservedLock";
    case DatabaseRefusal::AppsExclusiveLock: return "AppsExclusiveLock";
    case DatabaseRefusal::ReadOnlyFile: return "ReadOnlyFile";
    case DatabaseRefusal::FullDisk: return "FullDisk";
  }
  return "?";
}

std::vector<std::string> refusal_words(DatabaseRefusal refusal) {
  switch (refusal) {
    case DatabaseRefusal::AppsReservedLock:
    case DatabaseRefusal::AppsExclusiveLock: return {"database is locked"};
    case DatabaseRefusal::ReadOnlyFile: return {"attempt to write a readonly database"};
    case DatabaseRefusal::FullDisk: return {"disk I/O error", "database or disk is full"};
  }
  return {};
}

::testing::AssertionResult says_refused(const std::function<std::string()>& output, const std::string& said,
                                        DatabaseRefusal refusal, std::chrono::milliseconds limit) {
  const std::vector<std::string> words = refusal_words(refusal);
  std::string line;
  const auto says = [&] {
    const std::string text = output();
    for (const auto& w : words) {
      const auto at = text.find(said + w);
      if (at == std::string::npos) continue;
      line = text.substr(at, text.find('\n', at) - at);
      return true;
    }
    return false;
  };
  if (wait_until(says, limit, std::chrono::milliseconds(20))) {
    std::printf("the program said: %s\n", line.c_str());
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nothing says \"" << said << words.front() << "\" (or its like)";
}

bool backup_database_takes_a_write() {
  static int looks = 0;
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return false;
  return conn
      ->exec("INSERT INTO handled_commands (stream, stream_sequence, stored_at_ns, handled_at) VALUES ('PROBE', " +
             std::to_string(++looks) + ", 1, 1)")
      .ok();
}

RefusedDatabase::RefusedDatabase(DatabaseRefusal refusal) : refusal_(refusal) {
  path_ = db::get_db_path_for(db::DbKind::Backup);
  folder_ = path_.parent_path();
  fs::create_directories(folder_);
  if (refusal_ == DatabaseRefusal::FullDisk) {
    TempDir kept;
    const fs::path held = kept / "folder";
    fs::create_directory(held);
    carry_over(folder_, held);
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0) throw failure("reading the databases' folder");
    char options[128];
    std::snprintf(options, sizeof options, "%s,mode=%o,uid=%u,gid=%u", SMALL_DISK, st.st_mode & 07777,
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    if (::mount("fullness", folder_.c_str(), "tmpfs", 0, options) != 0) throw failure("mounting a small disk");
    mounted_ = true;
    carry_over(held, folder_);
  }
  auto made = db::get_db_connection_for(db::DbKind::Backup);
  if (!made) throw std::runtime_error("making the Backup database: " + made.error().message);
}

RefusedDatabase::~RefusedDatabase() {
  release();
  if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
}

::testing::AssertionResult RefusedDatabase::apply() {
  switch (refusal_) {
    case DatabaseRefusal::AppsReservedLock:
    case DatabaseRefusal::AppsExclusiveLock: {
      auto conn = db::get_db_connection_for(db::DbKind::Backup);
      if (!conn) return ::testing::AssertionFailure() << "opening the database as the app: " << conn.error().message;
      const char* begin = refusal_ == DatabaseRefusal::AppsReservedLock ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE";
      const auto began = conn->exec(begin);
      if (!began) return ::testing::AssertionFailure() << begin << ": " << began.error().message;
      holder_.emplace(std::move(conn).value());
      break;
    }
    case DatabaseRefusal::ReadOnlyFile:
      // The file alone: a folder that takes no writes sends the programs to
      // their fallback folder instead.
      if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return ::testing::AssertionFailure() << "binding the database file: " << std::strerror(errno);
      }
      applied_ = true;
      if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return ::testing::AssertionFailure() << "making the database read-only: " << std::strerror(errno);
      }
      break;
    case DatabaseRefusal::FullDisk: {
      std::FILE* f = std::fopen((folder_ / "filler").c_str(), "wb");
      if (f == nullptr) return ::testing::AssertionFailure() << "opening the filler: " << std::strerror(errno);
      const std::string block(64 * 1024, 'x');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
      break;
    }
  }
  applied_ = true;
  if (backup_database_takes_a_write()) return ::testing::AssertionFailure() << "the database still takes writes";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RefusedDatabase::hold_unrun(std::chrono::steady_clock::time_point from,
                                                       std::chrono::steady_clock::duration span,
                                                       const std::function<bool()>& ran, pid_t program) {
  const long ticks_from = cpu_ticks(program);
  const auto held_from = std::chrono::steady_clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(from + span - held_from);
  if ((left.count() > 0 && wait_until(ran, left, std::chrono::milliseconds(100))) || ran()) {
    return ::testing::AssertionFailure() << "the command ran while the Backup database refused its record";
  }
  const long ticks = cpu_ticks(program) - ticks_from;
  const long held_ms = ms_since(held_from).count();
  const long allowed = sysconf(_SC_CLK_TCK) * held_ms / 10000 + sysconf(_SC_CLK_TCK) / 5;
  std::printf("the program took %ld processor ticks over %ld ms of refusal\n", ticks, held_ms);
  if (ticks_from < 0 || ticks > allowed) {
    return ::testing::AssertionFailure() << "the program took " << ticks << " processor ticks over " << held_ms
                                         << " ms of refusal (at most " << allowed << ")";
  }
  return ::testing::AssertionSuccess();
}

void RefusedDatabase::release() {
  if (!applied_) return;
  applied_ = false;
  switch (refusal_) {
    case DatabaseRefusal::AppsReservedLock:
    case DatabaseRefusal::AppsExclusiveLock:
      if (holder_) (void)holder_->exec("ROLLBACK");
      holder_.reset();
      break;
    case DatabaseRefusal::ReadOnlyFile:
      (void)::umount2(path_.c_str(), MNT_DETACH);
      break;
    case DatabaseRefusal::FullDisk: {
      std::error_code ignored;
      fs::remove(folder_ / "filler", ignored);
      break;
    }
  }
}

}  // namespace fenlatch_test
