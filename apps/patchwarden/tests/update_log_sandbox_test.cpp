// A download address with a user and password in it: the real program logs
// the address (the command's and each mirror's) with the password masked,
// and the password appears nowhere in its output.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/update_command.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/https_file_server.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "fenlatch_test/tls_certificate.hpp"
#include "service.hpp"
#include "update.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;

TEST(UpdateLog, ADownloadAddressIsLoggedWithItsPasswordMasked) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::HttpsFileServer files;
  auto trusted = fenlatch_test::trust_certificate_in_sandbox(files.cert_path());
  ASSERT_TRUE(trusted.ok()) << trusted.error().message;
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  fenlatch_test::BusPeer peer(nats);
  fenlatch_test::TempDir dir;
  const fs::path program = dir / "patchwarden";
  fenlatch_test::install_program(fenlatch_test::program_path("patchwarden"), program);
  files.serve("/builds/patchwarden-2.0", "#!/bin/sh\necho new build\n");

  proc::SpawnOptions o;
  o.argv = {program.string()};
  o.env_overrides = {{"NATS_URL", nats.url()}, {"NATS_AUTH_TOKEN", nats.token()}, {"NO_COLOR", "1"}};
  fenlatch_test::ProgramRun run(std::move(o));
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run.wait_for_text("Listening for system binary update commands on 'apply.update'...", 60s))
      << run.output();

  const std::string url = files.url("/builds/patchwarden-2.0");
  const std::string scheme = "https://";
  ASSERT_EQ(url.rfind(scheme, 0), 0u) << url;
  const std::string with_password = scheme + "fenlatch:Mirror-Secret@" + url.substr(scheme.size());
  const std::string masked = scheme + "fenlatch:***@" + url.substr(scheme.size());
  fenlatch_core::update::UpdateApplyCommand command;
  command.target_version = "2.0";
  command.download_url = with_password;
  // A checksum that cannot match: nothing is installed.
  command.binary_checksum = std::string(64, '0');
  ASSERT_TRUE(peer.ensure_stream(patchwarden::update_stream_config()).ok());
  ASSERT_TRUE(
      peer.publish_to_stream(patchwarden::UPDATE_SUBJECT, fenlatch_core::update::encode_update_apply_command(command))
          .ok());

  ASSERT_TRUE(run.wait_for_text("SHA-256 Checksum mismatch!", 120s)) << run.output();
  const std::string out = run.output();
  EXPECT_NE(out.find("Target Version: 2.0, Download URL: " + masked), std::string::npos) << out;
  EXPECT_NE(out.find("[Monitor-Updater] Attempting download from mirror: " + masked), std::string::npos) << out;
  EXPECT_EQ(out.find("Mirror-Secret"), std::string::npos) << out;
  EXPECT_EQ(fenlatch_test::read_file(program), fenlatch_test::read_file(fenlatch_test::program_path("patchwarden")));
}
