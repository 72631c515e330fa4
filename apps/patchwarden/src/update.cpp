#include "update.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fenlatch_core/crypto.hpp"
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

// Closes a descriptor and removes the temporary file unless kept.
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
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

asio::awaitable<Result<std::string>> download_from_mirrors(std::vector<std::string> mirrors,
                                                           DownloadLimits limits) {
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
    http::Request request;
    request.url = url;
    auto response = co_await (*client)->send(std::move(request));
    if (!response) {
      log().warn("[Monitor-Updater] HTTP request failed for {}: {}", url, response.error().message);
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      log().warn("[Monitor-Updater] Non-success HTTP status {} from {}", http::status_text(response->status),
                 url);
      continue;
    }
    co_return std::move(response->body);
  }
  co_return Error("All download mirrors failed.");
}

Status install_program_file(const fs::path& target, std::string_view bytes) {
  mode_t mode = 0755;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;

  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  TempFile tmp;
  tmp.path = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  tmp.fd = ::mkostemp(tmp.path.data(), O_CLOEXEC);
  if (tmp.fd < 0) {
    const int err = errno;
    tmp.path.clear();
    return errno_error("creating the new file beside " + target.string(), err);
  }
  if (::fchmod(tmp.fd, mode) != 0) return errno_error("setting the new file's mode", errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(tmp.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("writing the new file", errno);
    }
    written += static_cast<std::size_t>(n);
  }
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

asio::awaitable<void> apply_update_command(bus::Client client, const bus::Message& msg,
                                           const UpdateSettings& settings) {
  auto decoded = fenlatch_core::update::decode_update_apply_command(msg.data());
  if (!decoded) {
    log().error("Failed to decode UpdateApplyCommand: {}. ACK to drop.", decoded.error().message);
    (void)msg.ack();
    co_return;
  }
  const auto& command = *decoded;
  log().info("Target Version: {}, Download URL: {}", command.target_version, command.download_url);
  log().info("Broadcasting 'system.shutdown_request' (3s window for daemons to flush DB)...");
  if (auto sent = publish_own_shutdown_request(client, settings.sender_id, "update_pending"); !sent) {
    log().error("Failed to broadcast shutdown request: {}", sent.error().message);
  }
  co_await runtime::sleep_for(settings.settle_wait);

  log().info("Downloading update from mirror(s)...");
  std::vector<std::string> mirrors;
  if (!command.download_url.empty()) mirrors.push_back(command.download_url);
  auto body = co_await download_from_mirrors(std::move(mirrors), settings.limits);
  if (!body) {
    log().error("Failed to download update from mirrors: {}. NAKing.", body.error().message);
    (void)msg.nak();
    co_return;
  }

  // Compared byte for byte: the digest must be given, in lower case.
  const std::string calculated = sha256_hex(*body);
  if (command.binary_checksum.empty() || calculated != command.binary_checksum) {
    log().error("SHA-256 Checksum mismatch! Expected {}, calculated {}. NAKing.", command.binary_checksum,
                calculated);
    (void)msg.nak();
    co_return;
  }
  log().info("SHA-256 Checksum verified successfully ({})", calculated);

  auto install = [&settings, &body] { return install_program_file(settings.target, *body); };
  auto installed = co_await runtime::run_blocking(std::move(install));
  if (!installed) {
    log().error("Failed to write new binary: {}", installed.error().message);
    (void)msg.nak();
    co_return;
  }
  log().info("Binary update completed successfully for version {}", command.target_version);
  if (auto acked = msg.ack(); !acked) log().error("Failed to ACK: {}", acked.error().message);
}

}  // namespace patchwarden
