// Peak memory of patchwarden's update download. The body goes to disk as it
// arrives; the anchor, measured in the same run, is the same download kept
// whole in memory (as the HTTP client gives a body to callers that do not
// stream it). Each download runs in a child process of its own, which reads
// its own peak resident size after the download (the kernel's figure for a
// child would also count the pages it shared with this process before its
// exec); the growth over a one-byte download of the same kind is the figure.
// The body is the update limit (256 MB) unless a size in MB is given.
//
// Run inside the sandbox (it trusts its test certificate there):
//   scripts/sandbox build/bin/update_download_bench [MB]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "fenlatch_core/http.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/https_file_server.hpp"
#include "fenlatch_test/support.hpp"
#include "fenlatch_test/tls_certificate.hpp"
#include "update.hpp"

namespace {

// Downloads `url` in this process, the way `mode` says; 0 when it came.
int download(const std::string& mode, const std::string& url, const std::string& folder) {
  if (mode == "stream") {
    auto staged = patchwarden::StagedDownload::create(std::filesystem::path(folder) / "patchwarden");
    if (!staged) return 2;
    std::vector<std::string> mirrors = {url};
    auto got = fenlatch_test::run_async(
        patchwarden::download_from_mirrors(std::move(mirrors), patchwarden::DownloadLimits{}, *staged));
    return got.ok() && staged->size() > 0 ? 0 : 1;
  }
  fenlatch_core::http::ClientOptions options;
  options.https_only = true;
  options.max_body_bytes = patchwarden::MAX_UPDATE_BYTES;
  options.time_limit = patchwarden::UPDATE_DOWNLOAD_LIMIT;
  auto client = fenlatch_core::http::HttpClient::create(options);
  if (!client) return 2;
  fenlatch_core::http::Request request;
  request.url = url;
  auto response = (*client)->perform(request);
  return response.ok() && response->status == 200 && !response->body.empty() ? 0 : 1;
}

// This process's peak resident size in bytes ("VmHWM"), which after an
// exec counts only the new program's own pages.
long long own_peak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

// The peak resident size, in bytes, of a child that downloads `url`.
std::optional<long long> child_peak(const std::string& self, const std::string& mode, const std::string& url,
                                    const std::string& folder) {
  fenlatch_core::process::SpawnOptions child;
  child.argv = {self, "--child", mode, url, folder};
  auto ran = fenlatch_core::process::run_capture(child);
  if (!ran || !ran->status.success()) return std::nullopt;
  // The figure is the last line; the download's own log lines come before.
  std::string out = ran->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const auto line = out.rfind('\n');
  const long long peak = std::atoll(out.c_str() + (line == std::string::npos ? 0 : line + 1));
  if (peak <= 0) return std::nullopt;
  return peak;
}

double mb(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    const int got = download(argv[2], argv[3], argv[4]);
    std::printf("%lld\n", own_peak());
    return got;
  }
  if (!fenlatch_test::in_sandbox()) {
    std::fprintf(stderr, "run it inside the sandbox: scripts/sandbox %s [MB]\n", argv[0]);
    return 2;
  }
  const long long size_mb = argc > 1 ? std::atoll(argv[1]) : static_cast<long long>(patchwarden::MAX_UPDATE_BYTES >> 20);
  const long long size = size_mb << 20;
  fenlatch_test::HttpsFileServer files;
  if (auto trusted = fenlatch_test::trust_certificate_in_sandbox(files.cert_path()); !trusted) {
    std::fprintf(stderr, "cannot trust the test certificate: %s\n", trusted.error().message.c_str());
    return 1;
  }
  files.serve("/big", std::string(static_cast<std::size_t>(size), 'u'));
  files.serve("/small", "u");
  fenlatch_test::TempDir folder;
  const std::string self = fenlatch_core::process::current_exe_path().string();

  long long growth[2] = {0, 0};
  const char* modes[2] = {"stream", "memory"};
  for (int m = 0; m < 2; ++m) {
    const auto base = child_peak(self, modes[m], files.url("/small"), folder.path().string());
    const auto peak = child_peak(self, modes[m], files.url("/big"), folder.path().string());
    if (!base || !peak) {
      std::fprintf(stderr, "the %s download failed\n", modes[m]);
      return 1;
    }
    growth[m] = *peak - *base;
    std::printf("%-6s download of %lld MB: peak RSS %.1f MB, growth over a 1-byte download %.1f MB (%.3f of the body)\n",
                modes[m], size_mb, mb(*peak), mb(growth[m]), static_cast<double>(growth[m]) / static_cast<double>(size));
  }
  std::printf("streamed/in-memory growth: %.4f (anchor: the same download held in memory)\n",
              static_cast<double>(growth[0]) / static_cast<double>(growth[1]));
  return 0;
}
