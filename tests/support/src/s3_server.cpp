#include "fenlatch_test/s3_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "fenlatch_test/tls_certificate.hpp"

namespace fenlatch_test {

namespace fs = std::filesystem;
namespace process = fenlatch_core::process;
using fenlatch_core::Error;

namespace {

constexpr auto READY_LIMIT = std::chrono::seconds(30);

fs::path s3rver_package() { return fs::path(FENLATCH_SOURCE_DIR) / ".tools/s3rver/node_modules/s3rver"; }
// Our launcher of s3rver (see the script for the one change it makes).
fs::path s3rver_launcher() { return fs::path(FENLATCH_SOURCE_DIR) / "tests/support/s3rver/serve.js"; }

// s3rver prints "S3rver listening on ADDRESS:PORT" once its buckets exist and
// it accepts connections; with --silent it prints nothing else.
fenlatch_core::Result<std::uint16_t> wait_for_port(int out_fd) {
  static const std::regex ready(R"(S3rver listening on [^\s]+:(\d+))");
  const auto deadline = std::chrono::steady_clock::now() + READY_LIMIT;
  std::string seen;
  for (;;) {
    std::smatch m;
    if (std::regex_search(seen, m, ready)) return static_cast<std::uint16_t>(std::stoi(m[1].str()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("s3rver did not report its port in time; it printed: " + seen);
    pollfd p{out_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return Error("poll on s3rver's output failed");
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n == 0) return Error("s3rver ended before it listened; it printed: " + seen);
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

fenlatch_core::Result<std::unique_ptr<S3Server>> S3Server::start(S3ServerOptions options) {
  std::unique_ptr<S3Server> server(new S3Server());
  server->options_ = std::move(options);
  const fs::path dir = server->dir_.path();
  fs::create_directories(dir / "data");

  process::SpawnOptions opts;
  opts.argv = {"node", s3rver_launcher().string(), s3rver_package().string(), "--silent", "-d", (dir / "data").string(), "-a", "127.0.0.1", "-p", "0",
               "--configure-bucket", server->options_.bucket,
               // Path-style buckets only: the host name is never taken as one.
               "--no-vhost-buckets"};
  if (server->options_.tls) {
    if (auto made = make_test_certificate(dir, server->options_.host); !made) return made.error();
    server->cert_ = dir / "cert.pem";
    opts.argv.insert(opts.argv.end(), {"--key", (dir / "key.pem").string(), "--cert", server->cert_.string()});
  }
  opts.stdout_mode = process::Stdio::Pipe;
  opts.new_process_group = true;
  auto child = spawn_test_server(opts);
  if (!child) return child.error();
  server->child_ = std::move(child).value();
  auto port = wait_for_port(server->child_.stdout_fd());
  if (!port) return port.error();
  server->port_ = *port;
  return server;
}

std::string S3Server::endpoint() const {
  return std::string(options_.tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

std::string S3Server::repository_url() const { return "s3:" + endpoint() + "/" + options_.bucket; }

std::map<std::string, std::string> S3Server::restic_env() const {
  std::map<std::string, std::string> env{{"AWS_ACCESS_KEY_ID", ACCESS_KEY}, {"AWS_SECRET_ACCESS_KEY", SECRET_KEY}};
  if (options_.tls) env["SSL_CERT_FILE"] = cert_.string();
  return env;
}

nlohmann::json S3Server::storage_credentials(const std::string& stored_password) const {
  return nlohmann::json::array({{{"id", "b1"},
                                 {"endpoint_url", "s3:" + endpoint()},
                                 {"bucket_name", "bkt"},
                                 {"default_prefix", "{tenant_id}/restic"},
                                 {"access_key_id", ACCESS_KEY},
                                 {"secret_access_key", SECRET_KEY},
                                 {"repository_password", stored_password}}});
}

}  // namespace fenlatch_test
