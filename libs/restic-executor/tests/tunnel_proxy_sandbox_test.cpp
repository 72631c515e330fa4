// restic through the loopback tunnel proxy to the S3 test server, the way a
// cloud backup runs. The storage gets a name that resolves to 127.0.0.1 only
// inside the sandbox: restic never sends traffic for loopback addresses
// through a proxy.

#include "restic_executor/tunnel_proxy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <sstream>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/s3_server.hpp"
#include "fenlatch_test/sandbox_hosts.hpp"
#include "tunnel_proxy_fixture.hpp"

namespace {

using namespace proxy_test;
namespace process = fenlatch_core::process;
namespace fs = std::filesystem;

constexpr const char* STORAGE_HOST = "s3.test.internal";
// The worker's default proxy port; the sandbox's network is its own.
constexpr std::uint16_t PROXY_PORT = 7890;

const std::vector<std::string> PROXY_VARIABLES = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                                                  "NO_PROXY",   "no_proxy",    "ALL_PROXY",  "all_proxy"};

// Incompressible files, so that what restic adds is what it uploads.
void write_random_files(const fs::path& dir, int files, std::size_t bytes_each) {
  fs::create_directories(dir);
  std::mt19937_64 random(42);
  for (int i = 0; i < files; ++i) {
    std::string data(bytes_each, '\0');
    for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
      const std::uint64_t v = random();
      std::memcpy(&data[j], &v, 8);
    }
    fenlatch_test::write_file(dir / ("file-" + std::to_string(i) + ".bin"), data);
  }
}

process::SpawnOptions restic(const fenlatch_test::S3Server& s3, const fs::path& work,
                             std::vector<std::string> args, std::optional<std::uint16_t> proxy_port) {
  process::SpawnOptions opts;
  opts.argv = {"restic", "-r", s3.repository_url()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env_overrides = s3.restic_env();
  opts.env_overrides["RESTIC_PASSWORD"] = "proxy-test";
  opts.env_overrides["RESTIC_CACHE_DIR"] = (work / "cache").string();
  opts.env_remove = PROXY_VARIABLES;
  if (proxy_port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(*proxy_port);
    opts.env_overrides["HTTP_PROXY"] = url;
    opts.env_overrides["HTTPS_PROXY"] = url;
  }
  return opts;
}

// "data_added" of the summary line of `backup --json`.
std::optional<std::uint64_t> data_added(const std::string& json_lines) {
  std::istringstream in(json_lines);
  std::string line;
  while (std::getline(in, line)) {
    const auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_object() && msg.value("message_type", "") == "summary" && msg.contains("data_added")) {
      return msg["data_added"].get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

TEST(TunnelProxySandbox, ResticBackupToTlsStorageCrossesTheProxyAndCountsItsUpload) {
  FENLATCH_REQUIRE_SANDBOX();
  auto mapped = fenlatch_test::map_host_to_loopback(STORAGE_HOST);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message;
  auto s3 = fenlatch_test::S3Server::start({.host = STORAGE_HOST});
  ASSERT_TRUE(s3.ok()) << s3.error().message;
  fenlatch_test::TempDir work;
  write_random_files(work / "source", 3, 1536 * 1024);

  auto init = process::run_capture(restic(**s3, work.path(), {"init"}, std::nullopt), std::chrono::seconds(60));
  ASSERT_TRUE(init.ok()) << init.error().message;
  ASSERT_TRUE(init->status.success()) << init->err;

  RuntimeThread rt;
  auto proxy = trp::start_restic_backup_tunnel_proxy(rt.executor(), PROXY_PORT, 0);
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;
  auto backup = process::run_capture(
      restic(**s3, work.path(), {"backup", "--json", (work / "source").string()}, PROXY_PORT),
      std::chrono::seconds(120));
  ASSERT_TRUE(backup.ok()) << backup.error().message;
  ASSERT_TRUE(backup->status.success()) << backup->status.describe() << "\n" << backup->err;

  const auto added = data_added(backup->out);
  ASSERT_TRUE(added.has_value()) << backup->out;
  EXPECT_GE(*added, 3u * 1536 * 1024 * 9 / 10) << "the files are incompressible";
  EXPECT_GE(trp::PROXY_UPLOAD_BYTES.load(), *added) << "every uploaded byte crosses the proxy";
  EXPECT_GT(trp::PROXY_DOWNLOAD_BYTES.load(), 0u);
  ASSERT_TRUE(rt.run(proxy->stop()));
}

// restic sends absolute-form requests ("PUT http://host/...") to its proxy for
// plain-HTTP storage. (s3rver mis-stores restic's signed uploads over plain
// HTTP, so only the creation of the repository is checked here.)
TEST(TunnelProxySandbox, ResticReachesPlainHttpStorageThroughForwardedRequests) {
  FENLATCH_REQUIRE_SANDBOX();
  auto mapped = fenlatch_test::map_host_to_loopback(STORAGE_HOST);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message;
  auto s3 = fenlatch_test::S3Server::start({.host = STORAGE_HOST, .tls = false});
  ASSERT_TRUE(s3.ok()) << s3.error().message;
  fenlatch_test::TempDir work;

  RuntimeThread rt;
  auto proxy = trp::start_restic_backup_tunnel_proxy(rt.executor(), PROXY_PORT, 0);
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;
  auto init = process::run_capture(restic(**s3, work.path(), {"init"}, PROXY_PORT), std::chrono::seconds(60));
  ASSERT_TRUE(init.ok()) << init.error().message;
  EXPECT_TRUE(init->status.success()) << init->status.describe() << "\n" << init->err;
  EXPECT_GT(trp::PROXY_UPLOAD_BYTES.load(), 0u);
  EXPECT_GT(trp::PROXY_DOWNLOAD_BYTES.load(), 0u);
  ASSERT_TRUE(rt.run(proxy->stop()));
}

}  // namespace
