#include "bus_server.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/folders.hpp"
#include "fenlatch_core/instance_guard.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/security_token.hpp"
#include "fenlatch_core/utils.hpp"

namespace overseer {

namespace fs = std::filesystem;
using fenlatch_core::Error;
using fenlatch_core::Status;

namespace {

constexpr const char* BASE_CONFIG =
    "host: 127.0.0.1\n"
    "port: 34222\n"
    "jetstream: true\n"
    "websocket {\n"
    "  host: 127.0.0.1\n"
    "  port: 9224\n"
    "  no_tls: true\n"
    "}\n";

constexpr const char* BUS_SERVER_TMP_DIR_NAME = "fenlatch_nats_tmp";
constexpr const char* BUS_SERVER_PLATFORM = "macos";
constexpr const char* BUS_SERVER_PROGRAM = "nats-server";

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !fenlatch_core::utils::is_valid_utf8(v)) return {};
  return v;
}

// A double-quoted string of the configuration language.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Written unescaped between quotes: anything that could end the string, the
// line or the block is refused.
bool fits_unescaped(const std::string& value) {
  for (unsigned char c : value) {
    if (c == '"' || c == '\\' || c == '{' || c == '}' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// One line of the remote's block: `key: ["a", "b", ...]`.
template <std::size_t N>
std::string subject_list_line(const char* key, const char* const (&subjects)[N]) {
  std::string line = std::string("      ") + key + ": [";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) line += ", ";
    line += quoted(subjects[i]);
  }
  return line + "]\n";
}

}  // namespace

LeafSettings read_leaf_settings() {
  LeafSettings s;
  const std::string enabled = env_text("FENLATCH_NATS_LEAF_ENABLED");
  s.enabled = enabled == "1" || enabled == "true";
  s.url = env_text("FENLATCH_NATS_LEAF_URL");
  s.credentials_path = env_text("FENLATCH_NATS_LEAF_CREDS");
  return s;
}

BusConfig build_bus_config(const std::string& token, const LeafSettings& leaf) {
  BusConfig c;
  c.text = BASE_CONFIG;
  if (!token.empty()) c.text += "\nauthorization {\n  token: " + quoted(token) + "\n}\n";
  if (!leaf.enabled || leaf.url.empty()) return c;
  if (!fits_unescaped(leaf.url)) {
    c.errors.push_back("[Watchdog Error] NATS Leaf Node URL " + fenlatch_core::utils::quote_debug(leaf.url) +
                       " holds characters the server configuration cannot take; the leaf node is left out.\n");
    return c;
  }
  std::string credentials;
  if (!leaf.credentials_path.empty()) {
    if (fits_unescaped(leaf.credentials_path)) {
      credentials = "      credentials: \"" + leaf.credentials_path + "\"\n";
      c.leaf_authenticated = true;
    } else {
      c.errors.push_back("[Watchdog Error] NATS Leaf Node credentials path " +
                         fenlatch_core::utils::quote_debug(leaf.credentials_path) +
                         " holds characters the server configuration cannot take; it is left out.\n");
    }
  }
  c.text += "\nleafnodes {\n  remotes = [\n    {\n      url: \"" + leaf.url + "\"\n" + credentials +
            subject_list_line("deny_imports", LEAF_DENY_IMPORTS) +
            subject_list_line("deny_exports", LEAF_DENY_EXPORTS) + "\n    }\n  ]\n}\n\n" + FLEET_REPLY_MAPPING;
  c.leaf = true;
  return c;
}

namespace {

// Where the address's login ("user:password@" or "token@") stands: from the
// end of the scheme up to its last "@" before the path; nothing without one.
std::optional<std::pair<std::size_t, std::size_t>> login_span(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return std::nullopt;
  return std::pair{start, at};
}

}  // namespace

std::string leaf_url_for_log(const std::string& url) {
  const auto login = login_span(url);
  if (!login) return url;
  const auto colon = url.find(':', login->first);
  if (colon == std::string::npos || colon > login->second) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(login->second);
}

std::string leaf_login_for_log(const std::string& url, bool credentials) {
  if (credentials) return "authenticated";
  const auto login = login_span(url);
  if (!login || login->second == login->first) return "unauthenticated";
  const auto colon = url.find(':', login->first);
  // A single name before the "@" is sent as a token.
  return colon == std::string::npos || colon > login->second ? "authenticated by token"
                                                              : "authenticated by user and password";
}

namespace {

// Renames whatever stands at `path` to a fresh name beside it, never onto an
// entry already there; the new name, or the system's error.
fenlatch_core::Result<fs::path> move_aside(const fs::path& path) {
  auto aside = fenlatch_core::instance_guard::move_aside(path, path, "aside");
  if (aside) return aside;
  return Error("cannot move aside what stands at " + fenlatch_core::utils::quote_debug(path.native()) + ": " +
                   aside.error().message,
               aside.error().code);
}

}  // namespace

Status write_bus_config(const fs::path& path, const std::string& text) {
  // A fresh file renamed over the old one: the token never sits in a file
  // that others can read, not even for a moment, and a reader never sees
  // half a file.
  fs::path tmp = path;
  tmp += ".tmp";
  // A file left by an interrupted write goes; anything else is kept aside.
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      if (auto aside = move_aside(tmp); !aside) return aside.error();
    } else {
      ::unlink(tmp.c_str());
    }
  }
  const fenlatch_core::utils::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Error(fenlatch_core::os_error_text(errno), errno);
  if (const int e = fenlatch_core::utils::write_all(fd.get(), text); e != 0) {
    ::unlink(tmp.c_str());
    return Error(fenlatch_core::os_error_text(e), e);
  }
  if (::fchmod(fd.get(), 0600) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Error(fenlatch_core::os_error_text(e), e);
  }
  return {};
}

BusConfigPlacement place_bus_config(const fs::path& path, const std::string& text) {
  BusConfigPlacement placed;
  const fs::path folder = path.parent_path();
  struct stat st {};
  if (!folder.empty() && ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = fenlatch_core::utils::create_folder_with_mode(folder, DATA_FOLDER_MODE); !made) {
      placed.written = Error("cannot make its folder again: " + made.error().message, made.error().code);
      return placed;
    }
    placed.folder_made = true;
  }
  // A folder (or anything else but a file) at the name would make every
  // write fail: the rename of the fresh file cannot replace it.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    auto aside = move_aside(path);
    if (!aside) {
      placed.written = aside.error();
      return placed;
    }
    placed.moved_aside = std::move(*aside);
  }
  placed.written = write_bus_config(path, text);
  return placed;
}

fs::path bus_config_path() {
  const fs::path dir = fenlatch_core::db::get_db_path_for(fenlatch_core::db::DbKind::Backup).parent_path();
  return dir.empty() ? fs::path(BUS_CONFIG_FILE_NAME) : dir / BUS_CONFIG_FILE_NAME;
}

fs::path bus_server_tmp_dir() {
  const fs::path dir = fenlatch_core::db::get_db_path_for(fenlatch_core::db::DbKind::Backup).parent_path();
  return dir.empty() ? fs::path(BUS_SERVER_TMP_DIR_NAME) : dir / BUS_SERVER_TMP_DIR_NAME;
}

fs::path find_bus_server(const fs::path& program_dir) {
  const fs::path tail = fs::path("resources") / "engines" / "nats" / BUS_SERVER_PLATFORM / BUS_SERVER_PROGRAM;
  const std::array<fs::path, 2> checked = {program_dir / ".." / ".." / tail,
                                           program_dir / ".." / ".." / ".." / ".." / tail};
  for (const auto& p : checked) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  const fs::path last = program_dir / tail;
  std::error_code ec;
  if (fs::exists(last, ec)) return last;
  // A plain build has no installation tree: the system's server stands in.
  if (auto on_path = fenlatch_core::process::find_in_path(BUS_SERVER_PROGRAM)) return *on_path;
  return last;
}

}  // namespace overseer
