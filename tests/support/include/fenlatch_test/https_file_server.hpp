#pragma once
// A loopback HTTPS server that hands out files, for downloads in tests: it
// listens on 127.0.0.1 at a port the system chooses, with a certificate made
// for the test (trust it through `cert_path()`, or in a sandbox through
// trust_certificate_in_sandbox), answers GET requests for the paths it was
// given with their bytes and any other path with 404, can be told to answer
// a path with another status or to stall, and counts the requests per path.

#include <chrono>
#include <cstddef>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>

namespace fenlatch_test {

class HttpsFileServer {
 public:
  // Makes the certificate and starts listening; throws when it cannot.
  HttpsFileServer();
  ~HttpsFileServer();
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  // GET `path` answers `status` with `body`.
  void serve(const std::string& path, std::string body, int status = 200);
  // GET `path` waits `delay` (cut short when the server stops) and then
  // answers as served.
  void stall(const std::string& path, std::chrono::milliseconds delay);
  // GET `path` answers with the whole length announced, sends the first
  // `sent` bytes at once and holds the rest back until the server stops: a
  // download caught in the middle.
  void hold_after(const std::string& path, std::size_t sent);
  // GET requests for `path` so far.
  int requests(const std::string& path) const;

  int port() const;
  // "https://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  const std::filesystem::path& cert_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenlatch_test
