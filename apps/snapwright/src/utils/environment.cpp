#include "utils/environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/null_sink.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fenlatch_core/log.hpp"
#include "fenlatch_core/program_trust.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::utils {

namespace fs = std::filesystem;
namespace core_utils = fenlatch_core::utils;

namespace {

constexpr const char* FALLBACK_HOME = "/Library/Application Support/fenLatch";
// Folders and files the worker creates are shared with its group only.
constexpr mode_t FOLDER_MODE = 0770;
constexpr mode_t LOG_FILE_MODE = 0660;

std::string_view strip_quotes(std::string_view value) {
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Reads the whole file through an already opened descriptor.
std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_environment_file(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const auto raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    const auto line = core_utils::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = core_utils::trim(line.substr(0, eq));
    const auto value = strip_quotes(core_utils::trim(line.substr(eq + 1)));
    if (name.empty() || name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      continue;
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

EnvironmentFileOutcome load_environment_file(const fs::path& program_dir, uid_t program_owner) {
  EnvironmentFileOutcome outcome;
  fs::path file;
  for (const char* name : {".env.local", ".env"}) {
    std::error_code ec;
    if (fs::exists(program_dir / name, ec)) {
      file = program_dir / name;
      break;
    }
  }
  if (file.empty()) return outcome;

  // The checks and the read go through one descriptor, so the file cannot be
  // swapped between them.
  core_utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return outcome;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return outcome;
  if (auto trusted = core_utils::check_trusted_file_status(st, program_owner); !trusted) {
    outcome.warnings.push_back("Ignoring environment file '" + file.string() + "': " + trusted.error().message + ".");
    return outcome;
  }
  const auto text = read_all(fd.get());
  if (!text || !core_utils::is_valid_utf8(*text)) return outcome;
  for (const auto& [name, value] : parse_environment_file(*text)) ::setenv(name.c_str(), value.c_str(), 1);
  outcome.loaded = file;
  return outcome;
}

void ensure_home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && core_utils::is_valid_utf8(home)) return;
  fs::path chosen = FALLBACK_HOME;
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') {
    std::error_code ec;
    const fs::path candidate = fs::path("/Users") / user;
    if (fs::is_directory(candidate, ec)) chosen = candidate;
  }
  std::error_code ec;
  if (!fs::exists(chosen, ec)) {
    // Each folder made on the way gets the worker's folder mode.
    fs::path built;
    for (const auto& part : chosen) {
      built /= part;
      if (::mkdir(built.c_str(), FOLDER_MODE) == 0) (void)::chmod(built.c_str(), FOLDER_MODE);
    }
  }
  ::setenv("HOME", chosen.c_str(), 1);
}

bool install_log_file(const fs::path& program_dir) {
  std::FILE* out = nullptr;
  if (!program_dir.empty()) {
    // Never through a link: a link planted in the program's folder would have
    // the worker (often root) append to and change the mode of whatever file
    // it names. A symbolic link fails the open, a hard link (a second name of
    // another file) the link count; anything but a plain file is refused
    // without waiting on it.
    core_utils::UniqueFd fd(::open((program_dir / LOG_FILE_NAME).c_str(),
                                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                                   LOG_FILE_MODE));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      // A file left by an older installation may be open to everyone.
      (void)::fchmod(fd.get(), LOG_FILE_MODE);
      out = ::fdopen(fd.get(), "a");
      if (out != nullptr) (void)fd.release();
    }
  }
  std::shared_ptr<spdlog::logger> logger;
  if (out != nullptr) {
    // The file lives as long as the process; lines are flushed one by one.
    logger = std::make_shared<spdlog::logger>("snapwright",
                                              std::make_shared<fenlatch_core::log::LineSink>(out, false));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
  } else {
    logger = std::make_shared<spdlog::logger>("snapwright", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
  }
  spdlog::set_default_logger(std::move(logger));
  return out != nullptr;
}

}  // namespace snapwright::utils
