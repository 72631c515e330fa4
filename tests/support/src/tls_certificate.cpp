#include "fenlatch_test/tls_certificate.hpp"

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

namespace fs = std::filesystem;
namespace process = fenlatch_core::process;
using fenlatch_core::Error;

namespace {
// Where the system's TLS clients (libcurl, OpenSSL) read their trusted roots.
constexpr const char* TRUST_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

fenlatch_core::Status make_test_certificate(const fs::path& dir, const std::string& host) {
  process::SpawnOptions opts;
  opts.argv = {"openssl",  "req",
               "-x509",    "-newkey",
               "rsa:2048", "-nodes",
               "-keyout",  (dir / "key.pem").string(),
               "-out",     (dir / "cert.pem").string(),
               "-days",    "2",
               "-subj",    "/CN=" + host,
               "-addext",  "subjectAltName=DNS:" + host + ",IP:127.0.0.1"};
  auto done = process::run_capture(opts, std::chrono::seconds(30));
  if (!done) return done.error();
  if (!done->status.success())
    return Error("openssl req failed (" + done->status.describe() + "): " + done->err);
  return {};
}

fenlatch_core::Status trust_certificate_in_sandbox(const fs::path& cert) {
  if (!in_sandbox()) return Error("trust_certificate_in_sandbox: only inside the sandbox");
  // The sandbox's /tmp is its own tmpfs: the copy goes away with it.
  std::string copy = "/tmp/fenlatch-trust-XXXXXX";
  const int fd = ::mkstemp(copy.data());
  if (fd < 0) return Error(std::string("mkstemp: ") + std::strerror(errno), errno);
  ::close(fd);
  write_file(copy, read_file(TRUST_BUNDLE) + "\n" + read_file(cert));
  ::chmod(copy.c_str(), 0644);
  if (::mount(copy.c_str(), TRUST_BUNDLE, nullptr, MS_BIND, nullptr) != 0) {
    return Error(std::string("bind-mounting the trust bundle: ") + std::strerror(errno), errno);
  }
  return {};
}

}  // namespace fenlatch_test
