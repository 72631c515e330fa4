#include "update.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/durable_consumer.hpp"
#include "fenlatch_core/http.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/update_command.hpp"
#include "fenlatch_core/utils.hpp"
#include "health.hpp"
#include "log.hpp"

namespace patchwarden {

namespace bus = fenlatch_core::bus;
namespace fs = std::filesystem;
namespace http = fenlatch_core::http;
namespace runtime = fenlatch_core::runtime;
using fenlatch_core::Error;
using fenlatch_core::Result;
using fenlatch_core::Status;

namespace {

Error errno_error(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")", err);
}

void forget_partial_file(const std::string& path, bool remove);

// Closes a descriptor and removes the temporary file unless kept (renamed
// into place).
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) forget_partial_file(path, !keep);
  }
};

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

fs::path own_program_file() {
  fs::path p = fenlatch_core::process::current_exe_path();
  return p.empty() ? fs::path("patchwarden") : p;
}

fs::path backup_path_for(const fs::path& target) {
  fs::path out = target;
  out.replace_extension("old");
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = fenlatch_core::crypto::sha256(bytes);
  return fenlatch_core::crypto::encode_hex(digest);
}

namespace {

constexpr std::string_view PARTIAL_MARK = ".update-";
// mkostemp's six replaced characters.
constexpr std::size_t PARTIAL_SUFFIX_LENGTH = 6;

fs::path folder_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// The temporary name beside the target that a new file waits under.
std::string staging_template(const fs::path& target) {
  return (folder_of(target) / ("." + target.filename().string() + std::string(PARTIAL_MARK) + "XXXXXX")).string();
}

// The partial downloads of this process that are on disk under a name,
// removed all at once when the process stops. Once stopping, no new one is
// made: a download that starts while the stop runs would outlive it.
struct PartialFiles {
  std::mutex mu;
  std::set<std::string> paths;
  bool stopping = false;
};

PartialFiles& partial_files() {
  static PartialFiles* files = new PartialFiles;  // never destroyed: used up to the exit
  return *files;
}

// mkostemp on `templ` (made the file's name), the name kept for the stop;
// -1 with errno set when it fails or the process is stopping.
int create_partial_file(std::string& templ) {
  PartialFiles& files = partial_files();
  std::lock_guard g(files.mu);
  if (files.stopping) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd >= 0) files.paths.insert(templ);
  return fd;
}

// The file is gone (removed here unless `remove` is false: renamed into
// place) and no longer the stop's to remove.
void forget_partial_file(const std::string& path, bool remove) {
  PartialFiles& files = partial_files();
  std::lock_guard g(files.mu);
  if (remove) ::unlink(path.c_str());
  files.paths.erase(path);
}

bool is_partial_suffix(std::string_view suffix) {
  if (suffix.size() != PARTIAL_SUFFIX_LENGTH) return false;
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool is_partial_download_name(const fs::path& target, std::string_view name) {
  const std::string prefix = "." + target.filename().string() + std::string(PARTIAL_MARK);
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
         is_partial_suffix(name.substr(prefix.size()));
}

void remove_partial_downloads_for_stop() {
  PartialFiles& files = partial_files();
  std::lock_guard g(files.mu);
  files.stopping = true;
  for (const auto& path : files.paths) ::unlink(path.c_str());
  files.paths.clear();
}

std::vector<fs::path> remove_stale_partial_downloads(const fs::path& target) {
  std::vector<fs::path> removed;
  const fs::path dir = folder_of(target);
  const uid_t me = ::geteuid();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_partial_download_name(target, name)) continue;
    // Only a plain file of ours: a link, a folder or another user's file of
    // that name is not a download this program left.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

Result<StagedDownload> StagedDownload::create(const fs::path& target) {
  std::string named = staging_template(target);
  int fd = create_partial_file(named);
  if (fd >= 0) return StagedDownload(fd, named);
  if (errno == ECANCELED) return errno_error("creating a file for the download", errno);
  // The target's folder does not take it: an unnamed file in the temporary
  // folder holds the download, and the installation copies it over.
  std::string unnamed = (fenlatch_core::utils::system_temp_dir() / "patchwarden-download-XXXXXX").string();
  fd = ::mkostemp(unnamed.data(), O_CLOEXEC);
  if (fd < 0) return errno_error("creating a file for the download", errno);
  ::unlink(unnamed.c_str());
  return StagedDownload(fd, {});
}

StagedDownload::StagedDownload(int fd, fs::path named)
    : fd_(fd), named_(std::move(named)), digest_(std::make_unique<fenlatch_core::crypto::Sha256Stream>()) {}

StagedDownload::StagedDownload(StagedDownload&& other) noexcept
    : fd_(other.fd_),
      named_(std::move(other.named_)),
      size_(other.size_),
      write_error_(other.write_error_),
      digest_(std::move(other.digest_)) {
  other.fd_ = -1;
  other.named_.clear();
}

StagedDownload::~StagedDownload() {
  if (fd_ >= 0) ::close(fd_);
  if (!named_.empty()) forget_partial_file(named_.string(), true);
}

Status StagedDownload::restart() {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return errno_error("emptying the download", errno);
  size_ = 0;
  write_error_ = 0;
  digest_ = std::make_unique<fenlatch_core::crypto::Sha256Stream>();
  return {};
}

bool StagedDownload::append(std::string_view piece) {
  if (const int e = fenlatch_core::utils::write_all(fd_, piece); e != 0) {
    write_error_ = e;
    return false;
  }
  digest_->update(piece);
  size_ += piece.size();
  return true;
}

std::string StagedDownload::finish_digest() {
  const auto digest = digest_->finish();
  return fenlatch_core::crypto::encode_hex(digest);
}

asio::awaitable<Status> download_from_mirrors(std::vector<std::string> mirrors, DownloadLimits limits,
                                              StagedDownload& into) {
  http::ClientOptions options;
  options.time_limit = limits.time_limit;
  options.https_only = true;
  options.max_body_bytes = limits.max_bytes;
  auto client = http::HttpClient::create(options);
  if (!client) co_return client.error();
  for (const auto& url : mirrors) {
    log().info("[Monitor-Updater] Attempting download from mirror: {}", url);
    // A program file fetched in the clear could be swapped on the way; the
    // digest alone would then only say that the command was forged too.
    if (!starts_with_https(url)) {
      log().warn("[Monitor-Updater] HTTP request failed for {}: {}", url,
                 "only https:// download addresses are accepted");
      continue;
    }
    if (auto emptied = into.restart(); !emptied) co_return emptied;
    http::Request request;
    request.url = url;
    // Straight to disk: the body never sits in memory whole.
    request.body_sink = [&into](std::string_view piece) { return into.append(piece); };
    auto response = co_await (*client)->send(std::move(request));
    if (!response) {
      std::string why = response.error().message;
      if (into.write_error() != 0) why += ": " + fenlatch_core::os_error_text(into.write_error());
      log().warn("[Monitor-Updater] HTTP request failed for {}: {}", url, why);
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      log().warn("[Monitor-Updater] Non-success HTTP status {} from {}", http::status_text(response->status),
                 url);
      continue;
    }
    co_return Status{};
  }
  co_return Error("All download mirrors failed.");
}

Status install_program_file(const fs::path& target, StagedDownload& staged) {
  mode_t mode = 0755;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;

  const fs::path dir = folder_of(target);
  TempFile tmp;
  if (!staged.named_.empty()) {
    // Already beside the target: it only needs its mode and its name.
    tmp.fd = staged.fd_;
    tmp.path = staged.named_.string();
    staged.fd_ = -1;
    staged.named_.clear();
  } else {
    tmp.path = staging_template(target);
    tmp.fd = create_partial_file(tmp.path);
    if (tmp.fd < 0) {
      const int err = errno;
      tmp.path.clear();
      return errno_error("creating the new file beside " + target.string(), err);
    }
    // Copied through a small buffer: the file may be as large as the limit.
    std::string buffer(256 * 1024, '\0');
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(staged.fd_, buffer.data(), buffer.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_error("reading the download", errno);
      }
      if (n == 0) break;
      if (const int e = fenlatch_core::utils::write_all(tmp.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          e != 0) {
        return errno_error("writing the new file", e);
      }
      at += n;
    }
  }
  if (::fchmod(tmp.fd, mode) != 0) return errno_error("setting the new file's mode", errno);
  if (::fsync(tmp.fd) != 0) return errno_error("flushing the new file", errno);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return errno_error("closing the new file", errno);
  if (::rename(tmp.path.c_str(), target.c_str()) != 0)
    return errno_error("moving the new file into place", errno);
  tmp.keep = true;
  // The rename itself reaches the disk with the folder's entry.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  std::error_code ignored;
  fs::remove(backup_path_for(target), ignored);
  return {};
}

namespace {

// Whether the record holds an update request stored after `msg`: then `msg`
// is an older request handed out again (a consumer made anew, a server back
// on an older store), and installing it would put an older program over the
// newer one. Requests are told apart by when the server stored them, not by
// their version: a request for an earlier version published later (a
// rollback) still installs. A record that cannot be read says nothing.
asio::awaitable<bool> superseded(const bus::Message& msg, const UpdateSettings& settings,
                                 const std::string& version) {
  if (!settings.handled) co_return false;
  const std::optional<bus::StreamPosition> position = msg.stream_position();
  if (!position) co_return false;
  Result<std::optional<std::int64_t>> newest = co_await settings.handled->newest_stored_at();
  if (!newest || !*newest || **newest <= position->stored_at_ns) co_return false;
  log().warn(
      "Update request {} (version {}) is older than an update request already taken; it is not installed, so "
      "that an older program never replaces a newer one.",
      position->sequence, version);
  co_return true;
}

}  // namespace

asio::awaitable<void> apply_update_command(bus::Client client, const bus::Message& msg,
                                           const UpdateSettings& settings) {
  auto decoded = fenlatch_core::update::decode_update_apply_command(msg.data());
  if (!decoded) {
    log().error("Failed to decode UpdateApplyCommand: {}. ACK to drop.", decoded.error().message);
    (void)co_await bus::acknowledge_handled(msg, settings.handled.get(), log());
    co_return;
  }
  const auto& command = *decoded;
  if (co_await superseded(msg, settings, command.target_version)) {
    (void)co_await bus::acknowledge_handled(msg, settings.handled.get(), log());
    co_return;
  }
  log().info("Target Version: {}, Download URL: {}", command.target_version, command.download_url);
  log().info("Broadcasting 'system.shutdown_request' (3s window for daemons to flush DB)...");
  if (auto sent = publish_own_shutdown_request(client, settings.sender_id, "update_pending"); !sent) {
    log().error("Failed to broadcast shutdown request: {}", sent.error().message);
  }
  co_await runtime::sleep_for(settings.settle_wait);

  log().info("Downloading update from mirror(s)...");
  std::vector<std::string> mirrors;
  if (!command.download_url.empty()) mirrors.push_back(command.download_url);
  // Every way out below drops the download before the message is settled,
  // so that nothing of it is left beside the target once the server hears.
  std::optional<StagedDownload> staged;
  auto make_stage = [target = settings.target] { return StagedDownload::create(target); };
  auto made = co_await runtime::run_blocking(std::move(make_stage));
  Status downloaded = Status{};
  if (made) {
    staged.emplace(std::move(*made));
    downloaded = co_await download_from_mirrors(std::move(mirrors), settings.limits, *staged);
  } else {
    downloaded = made.error();
  }
  if (!downloaded) {
    staged.reset();
    log().error("Failed to download update from mirrors: {}. NAKing.", downloaded.error().message);
    (void)msg.nak();
    co_return;
  }

  // Compared byte for byte: the digest must be given, in lower case.
  const std::string calculated = staged->finish_digest();
  if (command.binary_checksum.empty() || calculated != command.binary_checksum) {
    staged.reset();
    log().error("SHA-256 Checksum mismatch! Expected {}, calculated {}. NAKing.", command.binary_checksum,
                calculated);
    (void)msg.nak();
    co_return;
  }
  log().info("SHA-256 Checksum verified successfully ({})", calculated);

  auto install = [&settings, &staged] { return install_program_file(settings.target, *staged); };
  auto installed = co_await runtime::run_blocking(std::move(install));
  staged.reset();
  if (!installed) {
    log().error("Failed to write new binary: {}", installed.error().message);
    (void)msg.nak();
    co_return;
  }
  log().info("Binary update completed successfully for version {}", command.target_version);
  (void)co_await bus::acknowledge_handled(msg, settings.handled.get(), log());
}

}  // namespace patchwarden
