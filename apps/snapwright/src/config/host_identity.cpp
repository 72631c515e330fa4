#include "config/host_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/instance_guard.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::config {

namespace db = fenlatch_core::db;
namespace utils = fenlatch_core::utils;
using fenlatch_core::Error;

namespace {

std::string read_or_empty(db::Connection& conn, std::string_view key) {
  auto value = db::get_config_val(conn, key);
  if (!value || !*value) return {};
  return std::move(**value);
}

}  // namespace

HostIdentity resolve_host_identity() {
  HostIdentity id;
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return id;
  id.node_id = read_or_empty(*conn, "node_id");
  id.supabase_url = read_or_empty(*conn, "supabase_url");
  id.supabase_anon_key = read_or_empty(*conn, "supabase_anon_key");
  id.device_pet_name = read_or_empty(*conn, "device_pet_name");
  id.restic_host_identity = read_or_empty(*conn, "restic_host_identity");
  return id;
}

std::optional<std::string> read_session_token() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return std::nullopt;
  auto value = db::get_config_val(*conn, "session_token");
  if (!value || !*value || utils::trim_unicode(**value).empty()) return std::nullopt;
  return std::move(**value);
}

fenlatch_core::Result<std::int64_t> set_local_config(db::Connection& conn, std::string_view key,
                                                     std::string_view value) {
  if (auto st = db::set_config_val(conn, key, value); !st) return st.error();
  return conn.changes();
}

fenlatch_core::Status check_storage_path_health(const std::filesystem::path& path) {
  const std::string& text = path.native();
  struct stat st {};
  if (text.find('\0') != std::string::npos || ::stat(text.c_str(), &st) != 0) {
    return Error("Directory does not exist");
  }
  if (!S_ISDIR(st.st_mode)) return Error("Path is not a directory");

  // The folder may be writable by a user who can plant anything under a
  // known name, a hard link to a file of root's included (no link flag stops
  // that): the probe is therefore a file this check creates itself, under a
  // name nobody can foresee, and never an entry already there.
  const std::filesystem::path probe = path / (std::string(HEALTH_CHECK_FILE) + "-" + fenlatch_core::instance_guard::unguessable_hex());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    return Error("Failed to create diagnostic file: " + fenlatch_core::os_error_text(e), e);
  }
  {
    const utils::UniqueFd owned(fd);
    (void)utils::write_all(owned.get(), "health check");
  }
  (void)::unlink(probe.c_str());
  return {};
}

std::string format_epoch_utc_timestamp(std::uint64_t seconds) {
  std::uint64_t days = seconds / 86400;
  const std::uint64_t rest = seconds % 86400;
  auto leap = [](std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  // From 2000 on, whole 400-year cycles (146097 days each) are skipped at
  // once, so that a time far in the future costs at most one cycle of years.
  std::uint64_t year = 1970;
  if (days >= 10957) {
    days -= 10957;
    year = 2000;
    year += (days / 146097) * 400;
    days %= 146097;
  }
  while (true) {
    const std::uint64_t len = leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  static constexpr int MONTHS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (true) {
    const std::uint64_t len = (month == 1 && leap(year)) ? 29 : MONTHS[month];
    if (days < len) break;
    days -= len;
    ++month;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04llu-%02d-%02lluT%02llu:%02llu:%02lluZ", static_cast<unsigned long long>(year),
                month + 1, static_cast<unsigned long long>(days + 1), static_cast<unsigned long long>(rest / 3600),
                static_cast<unsigned long long>((rest % 3600) / 60), static_cast<unsigned long long>(rest % 60));
  return text;
}

std::uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace snapwright::config
