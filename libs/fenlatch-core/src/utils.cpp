#include "fenlatch_core/utils.hpp"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fenlatch_core/constants.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/security_token.hpp"

namespace fenlatch_core::utils {
namespace fs = std::filesystem;

std::string_view trim(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

namespace {

// The UTF-8 forms of the White_Space characters.
constexpr std::string_view WHITE_SPACE[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (const auto ws : WHITE_SPACE) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        changed = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        changed = true;
      }
    }
  }
  return text;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
// On an invalid sequence, *bad_len receives the length of its maximal subpart.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t* bad_len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *bad_len = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_seq(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_seq(bytes, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// The code point at text[i] and its length; nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8_at(std::string_view text, std::size_t i) {
  std::size_t bad = 0;
  const std::size_t n = utf8_seq(text, i, &bad);
  if (n == 0) return std::nullopt;
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  return std::make_pair(cp, n);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The C library's Unicode case tables, whatever locale the program runs in.
locale_t unicode_locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  }();
  return loc;
}

bool is_cased_letter(char32_t cp) {
  const locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(0)) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const auto w = static_cast<wint_t>(cp);
  return ::iswupper_l(w, loc) || ::iswlower_l(w, loc);
}

}  // namespace

std::string lowercase_unicode(std::string_view text) {
  const locale_t loc = unicode_locale();
  std::string out;
  out.reserve(text.size());
  bool after_cased = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = decode_utf8_at(text, i);
    if (!decoded) {
      out.push_back(text[i++]);
      after_cased = false;
      continue;
    }
    const auto [cp, len] = *decoded;
    i += len;
    if (cp == 0x0130) {  // capital I with dot above
      out += "i\xCC\x87";
      after_cased = true;
      continue;
    }
    if (cp == 0x03A3) {  // capital sigma: final form when a word ends here
      bool next_cased = false;
      if (i < text.size()) {
        if (const auto next = decode_utf8_at(text, i)) next_cased = is_cased_letter(next->first);
      }
      append_utf8(out, after_cased && !next_cased ? char32_t{0x03C2} : char32_t{0x03C3});
      after_cased = true;
      continue;
    }
    char32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + ('a' - 'A');
    } else if (loc != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    }
    append_utf8(out, lower);
    after_cased = is_cased_letter(cp);
  }
  return out;
}

std::string lowercase_for_match(std::string_view text) {
  static constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, KELVIN_SIGN.size()) == KELVIN_SIGN) {
      out += 'k';
      i += KELVIN_SIGN.size() - 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<int> parse_i32(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes no sign for an unsigned type, so "+-1" and "++1" fail.
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

fs::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return fs::path(t);
  return fs::path("/tmp");
}

fs::path lock_dir() {
  std::string dir = system_temp_dir().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return fs::path(dir + "fenlatch");
}

namespace {

Error lockfile_error(std::string_view name, const std::string& why, int code = 0) {
  return Error("Failed to write PID lockfile for '" + std::string(name) + "': " + why, code);
}

// Puts `from` at `to` unless something already stands there; 0 or the errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__APPLE__)
  const int rc = ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  const int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
  return rc == 0 ? 0 : errno;
}

// Moves `entry`, found at the lock folder's place `dir`, aside to a name
// beside it that nobody could have planted in advance, never onto an entry
// already there (a planted folder would otherwise be replaced or the move
// refused). A taken name, however unlikely, only means another fresh name.
int move_aside(const fs::path& entry, const fs::path& dir) {
  for (int tries = 0; tries < 8; ++tries) {
    const int e = rename_no_replace(entry, dir.string() + ".foreign-" + unguessable_hex());
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

// Swaps the entries at `a` and `b` in one step; 0 or the errno.
int rename_exchange(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  const int rc = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  const int rc = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
  return rc == 0 ? 0 : errno;
}

// The lock folder as this program keeps it: a real folder (no link, no
// file, whoever owns it or however many names it has), ours, and one nobody
// else can write in. Anything else at its place may have been put there, or
// written into, by another user.
bool is_our_closed_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// The lock folder, ours and closed to everybody else: whoever can write in
// it could hold the lock (or plant a link) and keep the program from ever
// starting. Whatever else stands at its place (a folder of another user or
// one others may write, a link, a file, a hard link to somebody's file) is
// moved aside, left intact for whoever wants to look at it. A folder of
// ours that others could only read is kept (a running program of ours may
// hold its lock in it) and closed.
//
// The new folder is made whole under a name only we can have and then put
// at the lock folder's place in one step, swapped with whatever stands
// there: the place never holds a half-made folder, and another user who
// re-creates the folder in a loop has no moment in which to slip theirs in
// between our move and our make. Once ours stands there, nobody else can
// move it (the temporary folder's sticky bit).
Status make_private_lock_dir(const fs::path& dir) {
  std::error_code ignored;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ignored);
  if (is_our_closed_folder(dir)) {
    // Others may at most have looked into it: from now on not even that.
    if (::chmod(dir.c_str(), 0700) != 0) {
      const int e = errno;
      return Error(os_error_text(e), e);
    }
    return {};
  }

  std::string name = dir.string() + ".new-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    const int e = errno;
    return Error(os_error_text(e), e);
  }
  const fs::path fresh = name;
  // The process's umask may have taken more than others' rights.
  if (::chmod(fresh.c_str(), 0700) != 0) {
    const int e = errno;
    ::rmdir(fresh.c_str());
    return Error(os_error_text(e), e);
  }
  auto fail = [&](Error error) {
    ::rmdir(fresh.c_str());
    return error;
  };
  auto cannot_move = [&](int e) {
    return fail(Error("the lock folder " + dir.string() + " is not ours and cannot be moved aside: " + os_error_text(e),
                      e));
  };
  // Each round fails only when the place changed between two steps of ours;
  // a peer of ours that makes the folder at the same time ends the rounds.
  for (int round = 0; round < 1000; ++round) {
    const int placed = rename_no_replace(fresh, dir);
    if (placed == 0) return {};
    if (placed != EEXIST) return fail(Error(os_error_text(placed), placed));
    if (is_our_closed_folder(dir)) {
      ::rmdir(fresh.c_str());
      return {};
    }
    const int swapped = rename_exchange(fresh, dir);
    if (swapped == 0) {
      // `fresh` now names what stood at the place. Our own folder there
      // means a program of ours made it between our look and the swap: it
      // goes back, and ours is dropped.
      if (is_our_closed_folder(fresh) && rename_exchange(fresh, dir) == 0) {
        ::rmdir(fresh.c_str());
        return {};
      }
      // Left under the fresh name when even that fails: out of the way
      // and intact all the same.
      (void)move_aside(fresh, dir);
      return {};
    }
    if (swapped == ENOENT) continue;  // gone meanwhile: the plain move again
    if (swapped != EINVAL && swapped != ENOSYS && swapped != ENOTSUP) return cannot_move(swapped);
    // A file system without the swap: moved aside first, then ours put in.
    if (const int e = move_aside(dir, dir); e != 0 && e != ENOENT) return cannot_move(e);
  }
  return fail(Error("the lock folder " + dir.string() + " keeps being replaced by another user", EAGAIN));
}

}  // namespace

Result<fs::path> private_lock_dir() {
  fs::path dir = lock_dir();
  if (auto made = make_private_lock_dir(dir); !made) return made.error();
  return dir;
}

Result<SingleInstanceGuard> SingleInstanceGuard::acquire(std::string_view name) {
  const fs::path dir = lock_dir();
  if (auto made = make_private_lock_dir(dir); !made) return lockfile_error(name, made.error().message, made.error().code);
  const fs::path lock = dir / (std::string(name) + ".pid");

  // The lock is the kernel's, on the open file, and goes with its holder
  // however that ends; the process id in the file only names the holder.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A link at the lock path is refused (O_NOFOLLOW) rather than followed.
    UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      const int e = errno;
      return lockfile_error(name, os_error_text(e), e);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e != EWOULDBLOCK) return lockfile_error(name, os_error_text(e), e);
      std::string text;
      char buf[256];
      ssize_t r;
      while ((r = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(r));
      const auto pid = is_valid_utf8(text) ? parse_i32(trim(text)) : std::nullopt;
      std::ostringstream msg;
      msg << "Secondary instance of '" << name << "' blocked: process PID " << pid.value_or(0)
          << " is currently running.";
      return Error(msg.str());
    }
    // A holder that was just ending may have removed the file between our
    // open and our lock: the lock must be on the file the path names.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0 || ::lstat(lock.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      continue;
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd.get(), 0) != 0) {
      const int e = errno;
      return lockfile_error(name, os_error_text(e), e);
    }
    if (const int e = write_all(fd.get(), pid); e != 0) return lockfile_error(name, os_error_text(e), e);
    return SingleInstanceGuard(lock, std::move(fd));
  }
  return lockfile_error(name, "the lock file keeps being replaced", EAGAIN);
}

SingleInstanceGuard::SingleInstanceGuard(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(fd.release()) {}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  other.path_.clear();
  other.fd_ = -1;
}

void SingleInstanceGuard::release() noexcept {
  // Removed while still locked, so that no newcomer locks a file that is
  // about to disappear (the newcomer checks that its file is still named).
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  path_.clear();
  fd_ = -1;
}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.path_.clear();
    other.fd_ = -1;
  }
  return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

TempFileGuard::~TempFileGuard() {
  if (path_.empty()) return;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path_, ec))) fs::remove(path_, ec);
}

std::string get_platform_system_hostname() {
  process::SpawnOptions opts;
  opts.argv = {"hostname"};
  auto out = process::run_capture(opts, std::chrono::seconds(10));
  if (out && out->status.success()) {
    const std::string text = to_utf8_lossy(out->out);
    const auto t = trim(text);
    if (!t.empty()) return std::string(t);
  }
  if (const char* env = std::getenv("HOSTNAME"); env != nullptr) {
    const auto t = trim(env);
    if (!t.empty()) return std::string(t);
  }
  return constants::FALLBACK_HOSTNAME;
}

bool is_remote_vault_path(std::string_view path) { return restic::uri::names_network_backend(path); }

namespace {
// The same masking as the log file's lines: a line printed for a supervisor
// or a user carries engine output and addresses just as a log line does.
void write_masked_line(std::string_view line, std::FILE* stream) {
  std::string out = mask_url_credentials(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}
}  // namespace

void print_line(std::string_view line) { write_masked_line(line, stdout); }

void print_error_line(std::string_view line) { write_masked_line(line, stderr); }

}  // namespace fenlatch_core::utils
