// The network probe and the storage pre-check keep their time limits when a
// name lookup hangs: a name server on loopback that never answers stands in
// for a broken network's resolver.

#include <gtest/gtest.h>

#include <chrono>

#include "backup/job.hpp"
#include "config/storage_target.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/sandbox_hosts.hpp"
#include "fenlatch_test/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The resolver waits 2 s per try, two tries, before it gives up on a name.
constexpr int RESOLVER_TIMEOUT_SECONDS = 2;
constexpr std::chrono::milliseconds LIMIT{300};
// Well above the limit, well below what the resolver alone would take.
constexpr std::chrono::milliseconds BOUND{1500};

}  // namespace

TEST(NameLookupLimits, ASilentNameServerCannotHoldTheProbeOrThePreCheckPastTheirLimits) {
  FENLATCH_REQUIRE_SANDBOX();
  auto dns = fenlatch_test::SilentNameServer::start(RESOLVER_TIMEOUT_SECONDS);
  ASSERT_TRUE(dns.ok()) << dns.error().message;
  snapwright::backup::set_probe_limit_for_test(LIMIT);
  snapwright::config::set_endpoint_precheck_limit_for_test(LIMIT);

  // The network probe: the name never resolves, nothing listens on the
  // address's port either.
  snapwright::backup::ProbeTargets targets;
  targets.host = "probe.silent.test";
  targets.address = "127.0.0.1";
  targets.address_port = 9;
  auto started = Clock::now();
  const std::string status = fenlatch_test::run_async(snapwright::backup::probe_network_status(targets));
  auto took = Clock::now() - started;
  EXPECT_EQ(status, "no_internet");
  EXPECT_LT(took, BOUND) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // The storage pre-check of a cloud bucket whose endpoint name never
  // resolves: the job hears "offline" within the limit.
  snapwright::config::TargetInputs inputs;
  inputs.restic_path = "/nonexistent/restic";
  inputs.vault_path = "/nonexistent/vault";
  snapwright::config::CloudVaultContext context;
  context.endpoint_url = "https://storage.silent.test:9000";
  context.bucket_name = "bkt";
  inputs.context = context;
  bool engine_ran = false;
  snapwright::config::EngineRunner runner = [&engine_ran](fenlatch_core::process::SpawnOptions)
      -> asio::awaitable<fenlatch_core::Result<fenlatch_core::process::ExitStatus>> {
    engine_ran = true;
    co_return fenlatch_core::Error("not expected");
  };
  snapwright::config::JobLogAppender append = [](std::string) {};
  started = Clock::now();
  auto target = fenlatch_test::run_async(snapwright::config::resolve_backup_target(inputs, runner, append));
  took = Clock::now() - started;
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().message, "Storage destination offline/unreachable");
  EXPECT_FALSE(engine_ran);
  EXPECT_LT(took, BOUND) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // The same lookup left to the system resolver alone takes far longer: the
  // bound above is the limit's doing.
  started = Clock::now();
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  (void)resolver.resolve("plain.silent.test", "80", ec);
  took = Clock::now() - started;
  EXPECT_TRUE(ec);
  EXPECT_GE(took, std::chrono::seconds(RESOLVER_TIMEOUT_SECONDS));
}
