#include "fenlatch_core/keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::keystore {
namespace fs = std::filesystem;

namespace {

std::mutex g_root_mu;
std::optional<fs::path> g_root;

using utils::UniqueFd;

Error sys_error(const std::string& what) {
  const int e = errno;
  return Error(what + ": " + std::strerror(e), e);
}

// Item names become file names: only letters, digits, "_" and "-", so no
// name can reach outside the folder or collide with the temporary files.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> item_file_name(std::string_view service, std::string_view account) {
  if (!valid_name(service) || !valid_name(account)) {
    return Error("key store item names may hold only letters, digits, '_' and '-'");
  }
  return std::string(service) + "." + std::string(account);
}

// Only the owner may have any access to the folder or an item; a store that
// others could read or swap is refused rather than trusted or repaired.
Status check_private(const struct stat& st, const fs::path& path) {
  if (st.st_uid != ::geteuid()) return Error("key store entry " + path.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return Error("key store entry " + path.string() + " is open to other users");
  return {};
}

// Opens the store's folder without following a link at its last step.
// Nothing (an invalid UniqueFd) when it does not exist and `create` is false.
Result<UniqueFd> open_store_dir(bool create) {
  const fs::path dir = key_store_dir();
  if (create) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return sys_error("cannot create key store folder " + dir.string());
    }
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT && !create) return UniqueFd();
    if (errno == ELOOP || errno == ENOTDIR) {
      return Error("key store folder " + dir.string() + " is a link or not a folder", errno);
    }
    return sys_error("cannot open key store folder " + dir.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_error("cannot inspect key store folder " + dir.string());
  if (auto ok = check_private(st, dir); !ok) return ok.error();
  return fd;
}

Status write_all(int fd, std::string_view data) {
  if (const int e = utils::write_all(fd, data); e != 0) {
    errno = e;
    return sys_error("cannot write key store item");
  }
  return {};
}

}  // namespace

fs::path key_store_dir() {
  {
    std::lock_guard lock(g_root_mu);
    if (g_root) return *g_root;
  }
  return db::get_db_dir() / "keystore";
}

void set_key_store_root_for_test(std::optional<fs::path> root) {
  std::lock_guard lock(g_root_mu);
  g_root = std::move(root);
}

Result<std::optional<std::string>> read_generic_password(std::string_view service, std::string_view account) {
  auto name = item_file_name(service, account);
  if (!name) return name.error();
  auto dir = open_store_dir(false);
  if (!dir) return dir.error();
  if (dir->get() < 0) return std::optional<std::string>();

  const fs::path path = key_store_dir() / *name;
  UniqueFd fd(::openat(dir->get(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Error("key store item " + path.string() + " is a link", errno);
    return sys_error("cannot open key store item " + path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_error("cannot inspect key store item " + path.string());
  if (!S_ISREG(st.st_mode)) return Error("key store item " + path.string() + " is not a regular file");
  if (auto ok = check_private(st, path); !ok) return ok.error();
  // A secret is a short text; anything larger is not one of ours.
  constexpr off_t max_size = 64 * 1024;
  if (st.st_size > max_size) return Error("key store item " + path.string() + " is too large");

  std::string secret;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("cannot read key store item " + path.string());
    }
    if (n == 0) break;
    secret.append(buf, static_cast<std::size_t>(n));
    if (secret.size() > static_cast<std::size_t>(max_size)) {
      return Error("key store item " + path.string() + " is too large");
    }
  }
  return std::optional<std::string>(std::move(secret));
}

Status store_generic_password(std::string_view service, std::string_view account, std::string_view secret) {
  auto name = item_file_name(service, account);
  if (!name) return name.error();
  auto dir = open_store_dir(true);
  if (!dir) return dir.error();

  static std::atomic<unsigned> counter{0};
  const std::string tmp = "." + *name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  {
    UniqueFd fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return sys_error("cannot create key store item in " + key_store_dir().string());
    Status st = write_all(fd.get(), secret);
    if (st && ::fsync(fd.get()) != 0) st = sys_error("cannot flush key store item");
    if (!st) {
      ::unlinkat(dir->get(), tmp.c_str(), 0);
      return st;
    }
  }
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name->c_str()) != 0) {
    Error e = sys_error("cannot replace key store item " + (key_store_dir() / *name).string());
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return e;
  }
  ::fsync(dir->get());
  return {};
}

}  // namespace fenlatch_core::keystore
