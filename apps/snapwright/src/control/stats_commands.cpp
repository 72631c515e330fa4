#include "control/stats_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "backup/vault_stats.hpp"
#include "config/host_identity.hpp"
#include "control/engine_run.hpp"
#include "fenlatch_core/constants.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/folders.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "kopia_executor/cache_dir.hpp"
#include "restic_executor/cache_dir.hpp"

namespace snapwright::control {

namespace fs = std::filesystem;
namespace db = fenlatch_core::db;
namespace constants = fenlatch_core::constants;
using fenlatch_core::Result;
using fenlatch_core::Status;
using fenlatch_core::utils::UniqueFd;
using fenlatch_core::vault::SecureVaultStats;

namespace {

constexpr fenlatch_core::log::Target STATS_LOG{"snapwright::control::stats"};

// Folders made under a base that a request names: private to the worker.
constexpr unsigned REQUESTED_CACHE_MODE = 0700;

// restic marks its cache folder with this file; its content begins with the
// signature of the cache-directory tagging convention.
constexpr const char* CACHE_TAG_NAME = "CACHEDIR.TAG";
constexpr std::string_view CACHE_TAG_SIGNATURE = "Signature: 8a477f597d28d172789f06886806bc55";

struct CacheDirs {
  fs::path restic;
  fs::path kopia;
};

CacheDirs resolve_cache_dirs(const ControlRequest& request) {
  std::optional<std::string_view> base;
  if (request.cache_path) base = *request.cache_path;
  CacheDirs dirs;
  dirs.restic = restic_executor::resolve_engine_cache_dir(base, "restic");
  dirs.kopia = base ? kopia_executor::resolve_kopia_engine_cache_dir(base, REQUESTED_CACHE_MODE)
                    : kopia_executor::resolve_kopia_engine_cache_dir(base);
  return dirs;
}

std::string path_text(const fs::path& p) { return fenlatch_core::utils::to_utf8_lossy(p.native()); }

int open_folder_at(int parent_fd, const std::string& name) {
  return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// restic writes its tag into the cache folder it made, so both have one
// owner; a tag that someone else put into a folder (a shared one, say) does
// not make the folder a cache.
bool has_cache_tag(int dir_fd) {
  UniqueFd tag(::openat(dir_fd, CACHE_TAG_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (tag.get() < 0) return false;
  struct stat folder;
  struct stat st;
  if (::fstat(dir_fd, &folder) != 0 || ::fstat(tag.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != folder.st_uid) return false;
  std::string head(CACHE_TAG_SIGNATURE.size(), '\0');
  const ssize_t n = ::read(tag.get(), head.data(), head.size());
  return n == static_cast<ssize_t>(head.size()) && head == CACHE_TAG_SIGNATURE;
}

// Whether the open folder holds only entries that `fits` (each opened
// without following links: a folder for a folder, a file for a file), and,
// unless `may_be_empty`, at least one.
template <class Fits>
bool holds_only(int dir_fd, bool may_be_empty, Fits fits) {
  DIR* listing = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return false;
  ::rewinddir(listing);
  bool any = false;
  bool only = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    any = true;
    struct stat st;
    if (::fstatat(dir_fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      only = false;
      break;
    }
    UniqueFd sub(S_ISDIR(st.st_mode) ? open_folder_at(dir_fd, child) : -1);
    if ((S_ISDIR(st.st_mode) && sub.get() < 0) || !fits(child, st, sub.get())) {
      only = false;
      break;
    }
  }
  ::closedir(listing);
  return (any || may_be_empty) && only;
}

// restic names a repository's cache folder by the repository's id: 64
// lower-case hexadecimal digits.
bool is_repository_id(const std::string& name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A repository's cache folder as restic makes it: its format "version" file
// and its folders of cached data, index and snapshot files.
bool is_repository_cache(int dir_fd) {
  return holds_only(dir_fd, true, [](const std::string& child, const struct stat& st, int) {
    if (S_ISREG(st.st_mode)) return child == "version";
    return S_ISDIR(st.st_mode) && (child == "data" || child == "index" || child == "snapshots");
  });
}

// What restic keeps in a cache folder: its tag and the caches of single
// repositories, nothing else. A folder that holds anything more (a home
// folder restic was pointed at, say) is no cache, tag or no tag.
bool holds_only_restic_cache(int dir_fd) {
  return holds_only(dir_fd, true, [dir_fd](const std::string& child, const struct stat& st, int fd) {
    if (S_ISREG(st.st_mode)) return child == CACHE_TAG_NAME && has_cache_tag(dir_fd);
    return S_ISDIR(st.st_mode) && is_repository_id(child) && is_repository_cache(fd);
  });
}

// An engine's folder of the driver's layout, by its name and its content:
// restic's holds restic's cache only; kopia's is never written by an engine
// (no kopia runs), so whatever it holds was put there as cache.
bool is_cache_leaf(const std::string& name, int dir_fd) {
  if (name == constants::RESTIC_CACHE_LEAF) return holds_only_restic_cache(dir_fd);
  return name == constants::KOPIA_CACHE_LEAF;
}

// The layout's maker folder holding engine cache folders and nothing else.
bool is_cache_maker_folder(const std::string& name, int dir_fd) {
  return name == constants::ENGINE_CACHE_MAKER_DIR &&
         holds_only(dir_fd, false, [](const std::string& child, const struct stat& st, int fd) {
           return S_ISDIR(st.st_mode) && is_cache_leaf(child, fd);
         });
}

// Whether the open folder `dir_fd` (named `name`, inside a folder named
// `parent_name`) is itself an engine cache by everything it holds, and so
// may be purged whole: a folder of the engine-cache layout (an engine's
// folder in the maker folder, the maker folder holding only those, or a
// cache root holding only that maker folder), or a folder with restic's
// cache tag and nothing but restic's repository caches beside it. A tag is
// no proof: restic writes one into whatever folder it is told to use.
bool is_engine_cache(int dir_fd, const std::string& name, const std::string& parent_name) {
  if (parent_name == constants::ENGINE_CACHE_MAKER_DIR && is_cache_leaf(name, dir_fd)) return true;
  if (has_cache_tag(dir_fd) && holds_only_restic_cache(dir_fd)) return true;
  if (is_cache_maker_folder(name, dir_fd)) return true;
  return holds_only(dir_fd, false, [](const std::string& child, const struct stat& st, int fd) {
    return S_ISDIR(st.st_mode) && is_cache_maker_folder(child, fd);
  });
}

// Empties one engine cache folder in place; the folder and its mode stay. A
// link at the folder or at the layout's folder above it is left alone.
void empty_cache_folder(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return;
  UniqueFd maker(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd leaf(maker.get() >= 0 ? open_folder_at(maker.get(), dir.filename().string()) : -1);
  if (leaf.get() < 0) {
    STATS_LOG.warn(
        "[Daemon Cache] Not clearing {}: not a folder of the cache layout (or reached through a link)",
        fenlatch_core::utils::quote_debug(dir.native()));
    return;
  }
  if (Status done = fenlatch_core::utils::remove_folder_contents(leaf.get()); !done.ok()) {
    STATS_LOG.warn("[Daemon Cache] Clearing {} left entries behind: {}",
                   fenlatch_core::utils::quote_debug(dir.native()), done.error().message);
  }
}

std::string today_utc() {
  return config::format_epoch_utc_timestamp(config::now_unix_seconds()).substr(0, 10);
}

}  // namespace

asio::awaitable<ControlResponse> get_secure_vault_stats(const ControlRequest& request) {
  Result<RepositoryTarget> target = co_await resolve_repository_target(request);
  if (!target) co_return ControlResponse::failure(target.error().message);
  const std::string location = target->location;
  auto read_cache = [&location]() -> std::optional<SecureVaultStats> {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return std::nullopt;
    return backup::read_cached_vault_stats(*conn, location);
  };
  std::optional<SecureVaultStats> figures = co_await fenlatch_core::runtime::run_blocking(read_cache);
  if (!figures) {
    std::optional<fs::path> engine = co_await find_engine();
    // Made-up figures would be shown as this repository's: say what is
    // missing instead.
    if (!engine) {
      co_return ControlResponse::failure(
          "Failed to retrieve dudivo duvoz stats: Restic engine executable not found.");
    }
    auto missing = [&location] {
      return !fenlatch_core::restic::uri::names_network_backend(location) && !local_repository_exists(location);
    };
    const bool no_repository = co_await fenlatch_core::runtime::run_blocking(missing);
    if (no_repository) {
      figures = SecureVaultStats{};
    } else {
      // The storage keys and cache folder every engine command gets.
      restic_executor::EngineCommand base = co_await prepare_engine_command(*engine, *target);
      Result<SecureVaultStats> computed =
          co_await backup::collect_vault_stats(engine->string(), location, target->password, base.env_overrides);
      if (!computed) co_return ControlResponse::failure("Failed to retrieve dudivo duvoz stats: " + computed.error().message);
      figures = *computed;
    }
    const SecureVaultStats fresh = *figures;
    auto store = [&fresh, &location] {
      if (auto conn = db::get_db_connection_for(db::DbKind::Backup)) {
        (void)backup::store_cached_vault_stats(*conn, fresh, location);
      }
    };
    co_await fenlatch_core::runtime::run_blocking(store);
  }
  const SecureVaultStats answer = *figures;
  auto record = [&answer] {
    if (auto conn = db::get_db_connection_for(db::DbKind::Backup)) {
      (void)backup::record_stats_history(*conn, today_utc(), answer);
    }
  };
  co_await fenlatch_core::runtime::run_blocking(record);
  ControlResponse reply = ControlResponse::ok();
  reply.stats = answer.to_json();
  co_return reply;
}

ControlResponse get_cache_stats(const ControlRequest& request) {
  const CacheDirs dirs = resolve_cache_dirs(request);
  // A size that leaves out what could not be read would be shown as the
  // cache's: say why there is none instead.
  const Result<std::uint64_t> restic_sized = backup::dir_size_recursive(dirs.restic);
  if (!restic_sized) return ControlResponse::failure("Failed to size the engine cache: " + restic_sized.error().message);
  const Result<std::uint64_t> kopia_sized = backup::dir_size_recursive(dirs.kopia);
  if (!kopia_sized) return ControlResponse::failure("Failed to size the engine cache: " + kopia_sized.error().message);
  const std::uint64_t restic_size = *restic_sized;
  const std::uint64_t kopia_size = *kopia_sized;
  const std::uint64_t total = restic_size > std::numeric_limits<std::uint64_t>::max() - kopia_size
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : restic_size + kopia_size;
  const fs::path parent = dirs.restic.parent_path();
  const fs::path root = parent.has_parent_path() && parent.parent_path() != parent ? parent.parent_path() : dirs.restic;
  nlohmann::ordered_json stats;
  stats["cache_dir"] = path_text(root);
  stats["kopia_cache_dir"] = path_text(dirs.kopia);
  stats["kopia_size_bytes"] = kopia_size;
  stats["restic_cache_dir"] = path_text(dirs.restic);
  stats["restic_size_bytes"] = restic_size;
  stats["size_bytes"] = total;
  stats["total_size_bytes"] = total;
  ControlResponse reply = ControlResponse::ok_status("success");
  reply.message = "Dual engine cache stats retrieved";
  reply.stats = std::move(stats);
  return reply;
}

ControlResponse clear_cache(const ControlRequest& request) {
  const CacheDirs dirs = resolve_cache_dirs(request);
  empty_cache_folder(dirs.restic);
  empty_cache_folder(dirs.kopia);
  return ControlResponse::ok_message("Dual engine cache (Restic & Kopia) cleared successfully");
}

namespace {

std::function<void()> g_purge_judged_hook;

// The folder that holds `dir`, opened so that its own name is the name it
// has in the folder above: the layout rule reads that name. A link there is
// refused (ELOOP). The folders above it are reached as the path says, links
// included (as /tmp and /var are on some systems): they choose where to
// look, which the caller does anyway by the path it gives, and the rule
// reads none of their names.
UniqueFd open_parent_folder(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  if (parent == parent.root_path()) return UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd above(::open(parent.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (above.get() < 0) return UniqueFd();
  const std::string name = parent.filename().string();
  UniqueFd opened(open_folder_at(above.get(), name));
  // A link there may be answered as "not a folder"; it is told apart here.
  struct stat st;
  if (opened.get() < 0 && errno == ENOTDIR && ::fstatat(above.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  }
  return opened;
}

}  // namespace

void set_purge_judged_hook_for_test(std::function<void()> hook) { g_purge_judged_hook = std::move(hook); }

ControlResponse purge_old_cache_directory(const ControlRequest& request) {
  const std::string trimmed(fenlatch_core::utils::trim(request.target_cache_dir.value_or("")));
  if (trimmed.empty()) return ControlResponse::failure("Missing target_cache_dir parameter");
  const std::string shown = fenlatch_core::utils::quote_debug(trimmed);
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(trimmed), ec).lexically_normal();
  if (ec) return ControlResponse::failure("Failed to purge cache directory: " + ec.message());
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  if (path == path.root_path()) return ControlResponse::failure("Refusing to purge the root folder");
  const ControlResponse purged = ControlResponse::ok_message("Old cache directory " + shown + " purged successfully");

  const std::string name = path.filename().string();
  UniqueFd parent_fd = open_parent_folder(path);
  if (parent_fd.get() < 0) {
    if (errno == ENOENT) return purged;
    if (errno == ELOOP) {
      return ControlResponse::failure("Refusing to purge " + shown + ": it is reached through a symbolic link");
    }
    return ControlResponse::failure("Failed to purge cache directory: " + fenlatch_core::os_error_text(errno));
  }
  struct stat st;
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return purged;
    return ControlResponse::failure("Failed to purge cache directory: " + fenlatch_core::os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return ControlResponse::failure("Refusing to purge " + shown + ": it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return ControlResponse::failure("Refusing to purge " + shown + ": it holds no engine cache");

  UniqueFd target(open_folder_at(parent_fd.get(), name));
  if (target.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return ControlResponse::failure("Refusing to purge " + shown + ": it is a symbolic link");
    }
    return ControlResponse::failure("Failed to purge cache directory: " + fenlatch_core::os_error_text(errno));
  }
  if (!is_engine_cache(target.get(), name, path.parent_path().filename().string())) {
    return ControlResponse::failure("Refusing to purge " + shown + ": it holds no engine cache");
  }
  if (g_purge_judged_hook) g_purge_judged_hook();
  // What goes is the folder judged: emptied through the descriptor it was
  // judged by, and its name removed only while it still names that folder.
  // A folder swapped in under the name meanwhile keeps all it holds.
  if (Status removed = fenlatch_core::utils::remove_opened_tree(parent_fd.get(), name, target.get()); !removed.ok()) {
    return ControlResponse::failure("Failed to purge cache directory: " + removed.error().message);
  }
  STATS_LOG.info("[Daemon Cache] Purged old cache directory {}", shown);
  return purged;
}

}  // namespace snapwright::control
