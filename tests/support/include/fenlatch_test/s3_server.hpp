#pragma once
// The S3 test server: s3rver with one bucket, over TLS with a certificate
// made for the test (restic cannot use s3rver over plain HTTP for uploads).
// It listens on 127.0.0.1 at a port the system chooses and is killed when
// the fixture is dropped.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/result.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

struct S3ServerOptions {
  // The name clients use in the repository address; the certificate names it
  // and 127.0.0.1. Outside 127.0.0.1 itself it must resolve to the loopback
  // address (see sandbox_hosts.hpp).
  std::string host = "s3.test.internal";
  std::string bucket = "bkt";
  bool tls = true;
};

class S3Server {
 public:
  static constexpr const char* ACCESS_KEY = "S3RVER";
  static constexpr const char* SECRET_KEY = "S3RVER";

  // Makes the certificate, starts s3rver and waits until it listens.
  static fenlatch_core::Result<std::unique_ptr<S3Server>> start(S3ServerOptions options = {});

  std::uint16_t port() const { return port_; }
  // "https://host:port" (or "http://" without TLS).
  std::string endpoint() const;
  // "s3:https://host:port/bucket".
  std::string repository_url() const;
  // The certificate clients must trust; empty without TLS.
  const std::filesystem::path& cert_path() const { return cert_; }
  // What restic needs in its environment: the keys and, with TLS,
  // "SSL_CERT_FILE".
  std::map<std::string, std::string> restic_env() const;
  // The cloud's answer to "get_storage_credentials" that hands out this
  // server's bucket "bkt" for tenant repositories ("{tenant_id}/restic"),
  // with its keys and the repository password in its stored form.
  nlohmann::json storage_credentials(const std::string& stored_password) const;

 private:
  S3Server() = default;
  S3ServerOptions options_;
  TempDir dir_;
  std::filesystem::path cert_;
  fenlatch_core::process::Child child_;
  std::uint16_t port_ = 0;
};

}  // namespace fenlatch_test
